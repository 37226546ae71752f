// The verification scenarios over the in-process loopback relay.
#include "core/testing/loopback_relay.hpp"
#include "tests/core/verify/verify_scenarios.hpp"

namespace molvex_core::testing {

INSTANTIATE_TEST_SUITE_P(Relay, VerifyScenario,
                         ::testing::Values(TransportFactory{"Loopback", [] { return std::make_unique<LoopbackRelay>(); }}),
                         VerifyScenario::name_of);

}  // namespace molvex_core::testing

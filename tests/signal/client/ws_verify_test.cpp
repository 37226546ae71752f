// Some of the two-core verification scenarios over the local signalling server and the real
// signalling connection tasks, instead of the in-process relay.
#include "tests/core/verify/verify_scenarios.hpp"
#include "tests/signal/client/ws_relay_transport.hpp"

namespace molvex_core::testing {

INSTANTIATE_TEST_SUITE_P(WebSocket, VerifyScenario,
                         ::testing::Values(TransportFactory{"LocalServer",
                                                            [] { return std::make_unique<molvex_signal::testing::WsRelayTransport>(); }}),
                         VerifyScenario::name_of);

}  // namespace molvex_core::testing

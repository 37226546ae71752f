// libsrtp's start-up happens once a process, so each case runs in a process of its own (a death
// test in the threadsafe style re-runs this executable for it): begun early, the start-up is over
// before the first connection needs it, and a libsrtp that another part of the process initialised
// first is used as it is.
#include "platform/webrtc/srtp_library.hpp"

#include <srtp2/srtp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "platform/webrtc/testing/loopback_pair.hpp"

namespace molvex_platform::webrtc {
namespace {

using namespace std::chrono_literals;

// Connects two of our peers on 127.0.0.1 (video, so SRTP must be keyed): empty when both connected.
std::string connect_loopback_pair() {
  testing::PeerPair pair(testing::loopback_config(), testing::loopback_config());
  if (auto error = pair.negotiate(); !error.empty()) return error;
  auto settled = [](testing::PeerEvents& e) {
    return e.saw(PeerConnectionState::connected) || e.saw(PeerConnectionState::failed);
  };
  if (!pair.a_events.wait([&] { return settled(pair.a_events); }, 60s) ||
      !pair.b_events.wait([&] { return settled(pair.b_events); }, 60s)) {
    return "no outcome within 60 s";
  }
  std::lock_guard la(pair.a_events.mutex);
  std::lock_guard lb(pair.b_events.mutex);
  if (!pair.a_events.saw(PeerConnectionState::connected) || !pair.b_events.saw(PeerConnectionState::connected)) {
    return "the connection failed";
  }
  return {};
}

// Runs `body` in a fresh process: it passes when `body` returns no text.
void expect_in_fresh_process(const std::function<std::string()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string failure = body();
        if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
        std::exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SrtpLibrary, BegunAtStartItIsOverBeforeTheFirstConnectionNeedsIt) {
  expect_in_fresh_process([] {
    start_srtp_library();  // as the program does when it starts
    // The program's first connection comes seconds after its start: wait for the start-up here
    // (bounded, on this thread) rather than count on a busy machine's speed.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!srtp_library_state().done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (!srtp_library_state().ready) return std::string("libsrtp did not start");
    if (auto error = connect_loopback_pair(); !error.empty()) return error;
    // Neither network thread waited for the start-up, let alone ran it.
    auto waits = srtp_library_state().blocked_waits;
    return waits == 0 ? std::string() : "connections waited for libsrtp's start-up " + std::to_string(waits) + " times";
  });
}

TEST(SrtpLibrary, AConnectionWorksWhenSomethingElseInitialisedLibsrtpFirst) {
  expect_in_fresh_process([] {
    if (srtp_init() != srtp_err_status_ok) return std::string("srtp_init failed in a fresh process");
    return connect_loopback_pair();
  });
}

}  // namespace
}  // namespace molvex_platform::webrtc

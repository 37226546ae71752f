#pragma once
// One ICE endpoint of ours on its own network thread, for the transport tests: what it gathered, the
// states it went through and the datagrams it received.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/webrtc/impl/demux.hpp"
#include "platform/webrtc/impl/ice_transport.hpp"
#include "platform/webrtc/impl/network_thread.hpp"

namespace molvex_platform::webrtc::testing {

using namespace std::chrono_literals;

// One ICE endpoint on its own network thread; candidates go to the other side once both know each
// other's credentials, the way trickle works through signalling.
struct IcePeer {
  explicit IcePeer(bool controlling, PacketHook hook = {}, std::uint32_t silence_ms = 5000,
                   std::uint32_t consent_lost_ms = 30000)
      : thread("test-ice") {
    IceSettings settings;
    settings.controlling = controlling;
    settings.local_addresses = {"127.0.0.1"};
    settings.hook = std::move(hook);
    settings.silence_ms = silence_ms;
    settings.consent_lost_ms = consent_lost_ms;
    IceCallbacks callbacks;
    callbacks.on_candidate = [this](std::string c) {
      std::lock_guard lock(mutex);
      candidates.push_back(std::move(c));
      cv.notify_all();
    };
    callbacks.on_state = [this](IceState s) {
      std::lock_guard lock(mutex);
      states.push_back(s);
      cv.notify_all();
    };
    thread.call([&] {
      ice = std::make_unique<IceTransport>(thread, settings, callbacks);
      ice->set_receiver([this](Bytes b) {
        // libnice hands up a STUN message it did not handle itself (a late answer to a check, a
        // request racing the credentials); the layers above drop it, and so do the tests.
        if (classify_packet(b) == PacketClass::stun) return;
        std::lock_guard lock(mutex);
        received.emplace_back(b.begin(), b.end());
        cv.notify_all();
      });
      EXPECT_TRUE(ice->start());
    });
  }
  ~IcePeer() {
    thread.call([&] { ice.reset(); });
  }

  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return pred(); });
  }
  bool reached(IceState s) {
    return std::find(states.begin(), states.end(), s) != states.end();
  }

  NetworkThread thread;
  std::unique_ptr<IceTransport> ice;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> candidates;
  std::vector<IceState> states;
  std::vector<std::vector<std::uint8_t>> received;
};

inline void introduce(IcePeer& a, IcePeer& b) {
  auto ca = *a.thread.call([&] { return a.ice->local_credentials(); });
  auto cb = *b.thread.call([&] { return b.ice->local_credentials(); });
  ASSERT_FALSE(ca.ufrag.empty());
  b.thread.call([&] { EXPECT_TRUE(b.ice->set_remote_credentials(ca)); });
  a.thread.call([&] { EXPECT_TRUE(a.ice->set_remote_credentials(cb)); });
  ASSERT_TRUE(a.wait([&] { return !a.candidates.empty(); }));
  ASSERT_TRUE(b.wait([&] { return !b.candidates.empty(); }));
  auto copy = [](IcePeer& p) {
    std::lock_guard lock(p.mutex);
    return p.candidates;
  };
  for (const auto& c : copy(a)) {
    b.thread.call([&] { EXPECT_EQ(b.ice->add_remote_candidate(c), RemoteCandidateResult::added) << c; });
  }
  for (const auto& c : copy(b)) {
    a.thread.call([&] { EXPECT_EQ(a.ice->add_remote_candidate(c), RemoteCandidateResult::added) << c; });
  }
}

inline std::optional<IcePairInfo> selected_pair(IcePeer& p) {
  return *p.thread.call([&] { return p.ice->selected_pair(); });
}

inline bool usable(IcePeer& p) {
  return p.reached(IceState::connected) || p.reached(IceState::completed);
}

}  // namespace molvex_platform::webrtc::testing

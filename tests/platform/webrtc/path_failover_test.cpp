// A session whose selected pair's interface goes away carries on over the other pair ICE validated,
// whichever end loses its address. Both ends live in a network namespace of the test's own (root
// only), with two pairs of addresses on two veth pairs; removing an address is what a user sees when
// an interface goes down.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/webrtc/testing/loopback_pair.hpp"
#include "tests/platform/webrtc/peer_test_helpers.hpp"
#include "tests/platform/webrtc/sctp/sctp_pair.hpp"

namespace molvex_platform::webrtc {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Runs `body` on a thread of its own in a fresh network namespace (every thread and process it
// starts stays in it; the namespace goes with the last of them), with loopback up and two veth
// pairs holding 10.91.1.1/24, 10.91.1.2/24 and 10.91.2.1/24, 10.91.2.2/24: every datagram between
// them crosses a pair. False when the namespace or the interfaces cannot be made (not root).
bool in_two_path_namespace(const std::function<void()>& body) {
  bool made = false;
  std::thread thread([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    const char* setup =
        "ip link set lo up && "
        "ip link add mxp1a type veth peer name mxp1b && ip link add mxp2a type veth peer name mxp2b && "
        "ip addr add 10.91.1.1/24 dev mxp1a && ip addr add 10.91.1.2/24 dev mxp1b && "
        "ip addr add 10.91.2.1/24 dev mxp2a && ip addr add 10.91.2.2/24 dev mxp2b && "
        "ip link set mxp1a up && ip link set mxp1b up && ip link set mxp2a up && ip link set mxp2b up && "
        // libnice sends out of the interface its address is on (IP_UNICAST_IF): each datagram crosses
        // a veth pair and arrives from an address of this namespace, which the kernel drops unless told.
        "for i in all mxp1a mxp1b mxp2a mxp2b; do echo 1 > /proc/sys/net/ipv4/conf/$i/accept_local && "
        "echo 0 > /proc/sys/net/ipv4/conf/$i/rp_filter || exit 1; done";
    if (std::system(setup) != 0) return;
    made = true;
    body();
  });
  thread.join();
  return made;
}

// The device the address is on, in the namespace above.
std::string device_of(const std::string& address) {
  const char* devices[][2] = {{"10.91.1.1", "mxp1a"}, {"10.91.1.2", "mxp1b"}, {"10.91.2.1", "mxp2a"}, {"10.91.2.2", "mxp2b"}};
  for (const auto& d : devices) {
    if (address == d[0]) return d[1];
  }
  return {};
}

// Each side sends a numbered message every 50 ms on the channel; `heard` holds the highest number
// the other side received.
struct Chatter {
  Chatter(std::shared_ptr<DataChannel> a, std::shared_ptr<DataChannel> b) : a(std::move(a)), b(std::move(b)) {
    sender = std::thread([this] {
      for (int i = 0; i < 1200 && run; ++i) {  // at most 60 s
        const int n = ++sent;
        this->a->send_text(std::to_string(n));
        this->b->send_text(std::to_string(n));
        std::this_thread::sleep_for(50ms);
      }
    });
    readers[0] = std::thread([this] { read(*this->b, heard_by_b); });
    readers[1] = std::thread([this] { read(*this->a, heard_by_a); });
  }
  ~Chatter() {
    run = false;
    sender.join();
    a->close();
    b->close();
    for (auto& r : readers) r.join();
  }
  void read(DataChannel& channel, std::atomic<int>& heard) {
    while (run) {
      auto event = next(channel, 200ms);
      if (event && std::holds_alternative<TextMessage>(*event)) {
        heard = std::max(heard.load(), std::stoi(std::get<TextMessage>(*event).text));
      } else if (event && !std::holds_alternative<TextMessage>(*event)) {
        return;
      }
    }
  }
  // Waits until both sides heard a message sent after `after`; how long it took, or none.
  std::optional<std::chrono::milliseconds> both_heard_after(int after, std::chrono::seconds limit) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
      if (heard_by_a > after && heard_by_b > after) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::shared_ptr<DataChannel> a, b;
  std::atomic<bool> run{true};
  std::atomic<int> sent{0}, heard_by_a{0}, heard_by_b{0};
  std::thread sender;
  std::thread readers[2];
};

std::string local_address_of_selected_pair(PeerConnection& pc) {
  auto local = stats_entry(pc, "local-candidate");
  return local ? (*local)["address"].get<std::string>() : std::string();
}

// The offerer (ICE controlling) or the answerer (controlled) loses the address its selected pair
// runs over; both ends carry on over a pair of the other addresses, with the data channel and the
// video both moving again, and neither connection fails.
TEST(PathFailover, TheSessionCarriesOnWhenItsPairsInterfaceGoesAway) {
  for (const bool offerer_loses : {true, false}) {
    SCOPED_TRACE(offerer_loses ? "the offerer loses its address" : "the answerer loses its address");
    const bool ran = in_two_path_namespace([&] {
      Configuration offerer = loopback_data_config(), answerer = loopback_data_config();
      offerer.local_addresses = {"10.91.1.1", "10.91.2.1"};
      answerer.local_addresses = {"10.91.1.2", "10.91.2.2"};
      PeerPair pair(offerer, answerer);
      auto host_track = add_track(*pair.a, 0x1234);
      auto created = pair.a->create_data_channel("ctrl", {});
      ASSERT_TRUE(std::holds_alternative<std::shared_ptr<DataChannel>>(created));
      auto channel = std::get<std::shared_ptr<DataChannel>>(created);
      ASSERT_EQ(pair.negotiate(), "");
      auto& events = pair.b_events;
      ASSERT_TRUE(events.wait([&] { return !events.channels.empty() && events.track; }));
      std::shared_ptr<DataChannel> remote;
      {
        std::lock_guard lock(events.mutex);
        remote = events.channels.front();
      }
      ASSERT_TRUE(next_is<ChannelOpened>(*channel));
      ASSERT_TRUE(next_is<ChannelOpened>(*remote));
      auto track = events.track;
      // Video from the offerer throughout: a packet every 20 ms, counted as the viewer reads it.
      std::atomic<bool> streaming{true};
      std::atomic<int> written{0}, read_after{0};
      std::atomic<int> mark{1 << 30};
      std::thread video([&] {
        for (int seq = 0; seq < 3000 && streaming; ++seq) {
          host_track->write_rtp(rtp_packet(0x1234, static_cast<std::uint16_t>(seq), 3000u * seq, true, {1, 2, 3}));
          written = seq;
          std::this_thread::sleep_for(20ms);
        }
      });
      std::thread viewer([&] {
        while (streaming) {
          auto r = track->read_rtp(100ms);
          if (auto* p = std::get_if<RtpPacketIn>(&r); p && p->seq > mark) ++read_after;
        }
      });
      {
        Chatter chatter(channel, remote);
        ASSERT_TRUE(chatter.both_heard_after(0, 10s));
        PeerConnection& loser = offerer_loses ? *pair.a : *pair.b;
        const std::string address = local_address_of_selected_pair(loser);
        const std::string device = device_of(address);
        ASSERT_FALSE(device.empty()) << "selected pair on " << address;
        ASSERT_EQ(std::system(("ip addr del " + address + "/24 dev " + device).c_str()), 0);
        const int at_loss = chatter.sent;  // what the sides send from now on can take no other pair
        mark = written.load();
        const auto took = chatter.both_heard_after(at_loss, 20s);
        EXPECT_TRUE(took) << "the data channel did not move to the other pair";
        if (took) std::cout << "messages both ways again " << took->count() << " ms after " << address << " went away\n";
        const auto start = std::chrono::steady_clock::now();
        while (read_after < 10 && std::chrono::steady_clock::now() - start < 10s) std::this_thread::sleep_for(20ms);
        EXPECT_GE(read_after.load(), 10) << "the video did not move to the other pair";
        const std::string now = local_address_of_selected_pair(loser);
        EXPECT_NE(now, address);
      }
      streaming = false;
      video.join();
      viewer.join();
      for (auto* e : {&pair.a_events, &pair.b_events}) {
        std::lock_guard lock(e->mutex);
        EXPECT_FALSE(e->saw(PeerConnectionState::failed));
        EXPECT_EQ(e->states.back(), PeerConnectionState::connected);
      }
    });
    if (!ran) GTEST_SKIP() << "needs a network namespace of its own (root) and veth interfaces";
  }
}

}  // namespace
}  // namespace molvex_platform::webrtc

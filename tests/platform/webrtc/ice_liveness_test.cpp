// What keeps an ICE transport "connected": only what the peer provably sent. Forged datagrams from
// the peer's address or a flood from strangers neither bring back a lost peer nor hide a live one,
// and a peer whose address changes under a NAT is followed where its checks reach us.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stun/usages/ice.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "tests/platform/webrtc/ice_peer.hpp"

namespace molvex_platform::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::introduce;
using testing::IcePeer;
using testing::selected_pair;
using testing::usable;

sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &out.sin_addr);
  return out;
}

IceState state_of(IcePeer& p) {
  return *p.thread.call([&] { return p.ice->state(); });
}

// The states `p` went through from index `from` on.
std::vector<IceState> states_since(IcePeer& p, std::size_t from) {
  std::lock_guard lock(p.mutex);
  return {p.states.begin() + static_cast<std::ptrdiff_t>(std::min(from, p.states.size())), p.states.end()};
}

std::size_t state_count(IcePeer& p) {
  std::lock_guard lock(p.mutex);
  return p.states.size();
}

std::string state_list(const std::vector<IceState>& states) {
  std::string out;
  for (IceState s : states) out += std::string(out.empty() ? "" : " ") + std::string(ice_state_name(s));
  return out;
}

// A Binding message as anyone can write it: header, cookie, a random transaction and `body`.
std::vector<std::uint8_t> stun_message(std::uint16_t type, const std::vector<std::uint8_t>& body, std::mt19937& random) {
  std::vector<std::uint8_t> m = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                                 static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size()),
                                 0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 12; ++i) m.push_back(static_cast<std::uint8_t>(random()));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// A consent check with the right USERNAME whose MESSAGE-INTEGRITY was made with the wrong password.
std::vector<std::uint8_t> check_with_wrong_key(const std::string& username) {
  StunAgent agent;
  const std::uint16_t known[] = {0};
  stun_agent_init(&agent, known, STUN_COMPATIBILITY_RFC5389,
                  static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
  const std::string wrong = "not-the-password-of-this-peer";
  StunMessage message;
  std::vector<std::uint8_t> check(512);
  check.resize(stun_usage_ice_conncheck_create(
      &agent, &message, check.data(), check.size(), reinterpret_cast<const std::uint8_t*>(username.data()),
      username.size(), reinterpret_cast<const std::uint8_t*>(wrong.data()), wrong.size(), true, true, 1853817087u,
      0x1234, nullptr, STUN_USAGE_ICE_COMPATIBILITY_RFC5245));
  return check;
}

// Datagrams of every shape that cost nothing to forge: STUN headers of requests and answers, with
// and without a MESSAGE-INTEGRITY that does not verify, and DTLS- and SRTP-looking records.
std::vector<std::vector<std::uint8_t>> forgeries(const std::string& username, std::mt19937& random) {
  const std::vector<std::uint8_t> zero_integrity = {0x00, 0x08, 0x00, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                    0,    0,    0,    0,    0, 0, 0, 0, 0, 0};
  return {
      stun_message(0x0001, {}, random),              // a bare Binding request
      stun_message(0x0101, {}, random),              // a bare success answer
      stun_message(0x0011, {}, random),              // a Binding indication (a keepalive)
      stun_message(0x0101, zero_integrity, random),  // an answer whose integrity is zeros
      check_with_wrong_key(username),
      {0x80, 0x60, 0x00, 0x01, 0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78, 0xAB, 0xCD},  // SRTP-looking
      {0x80, 0xC9, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78},                          // SRTCP-looking
      {23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 9, 0, 2, 0x02, 0x28},                // DTLS application data
  };
}

// After the peer vanished, datagrams forged from its address every 100 ms (STUN headers, checks
// with a wrong key, DTLS- and SRTP-looking records) do not bring the connection back: it turns
// disconnected after the silence time and fails when consent runs out, as without them.
TEST(IceLiveness, ForgeriesFromAVanishedPeersAddressDoNotRestoreConsent) {
  IcePeer a(true, {}, 600, 3000);
  auto b = std::make_unique<IcePeer>(false);
  introduce(a, *b);
  ASSERT_TRUE(a.wait([&] { return usable(a); }));
  ASSERT_TRUE(b->wait([&] { return usable(*b); }));
  const auto pair = selected_pair(a);
  ASSERT_TRUE(pair);
  const std::string username = a.thread.call([&] { return a.ice->local_credentials(); })->ufrag + ":" +
                               b->thread.call([&] { return b->ice->local_credentials(); })->ufrag;
  b.reset();  // gone without a word: its agent and sockets closed

  const int forger = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(forger, 0);
  const int on = 1;
  setsockopt(forger, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in from = ipv4(pair->remote.address, pair->remote.port);
  ASSERT_EQ(bind(forger, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0) << "the peer's port is taken";
  const sockaddr_in to = ipv4(pair->local.address, pair->local.port);
  std::mt19937 random(7);
  const std::size_t before = state_count(a);
  std::atomic<bool> forging{true};
  std::thread forge([&] {
    for (int round = 0; round < 150 && forging; ++round) {  // at most 15 s
      for (const auto& d : forgeries(username, random)) {
        sendto(forger, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  const bool failed = a.wait([&] { return a.states.back() == IceState::failed; }, 12s);
  forging = false;
  forge.join();
  close(forger);
  const auto seen = states_since(a, before);
  EXPECT_TRUE(failed) << state_list(seen);
  const auto lost = std::find(seen.begin(), seen.end(), IceState::disconnected);
  ASSERT_NE(lost, seen.end()) << state_list(seen);
  EXPECT_TRUE(std::none_of(lost, seen.end(), [](IceState s) { return ice_usable(s); })) << state_list(seen);
}

// An idle connection (nothing but ICE's own traffic) under about 2 000 junk datagrams a second,
// from an address no check validated, to both ends' ports: neither end ever turns disconnected.
TEST(IceLiveness, AJunkFloodFromStrangersDoesNotFlapAnIdleConnection) {
  IcePeer a(true), b(false);  // the real silence time: 5 s
  introduce(a, b);
  ASSERT_TRUE(a.wait([&] { return usable(a); }));
  ASSERT_TRUE(b.wait([&] { return usable(b); }));
  const auto pair = selected_pair(a);
  ASSERT_TRUE(pair);
  const std::size_t a_before = state_count(a), b_before = state_count(b);

  const int stranger = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(stranger, 0);
  const sockaddr_in from = ipv4("127.0.0.3", 0);
  ASSERT_EQ(bind(stranger, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
  const sockaddr_in targets[] = {ipv4(pair->local.address, pair->local.port),
                                 ipv4(pair->remote.address, pair->remote.port)};
  std::mt19937 random(3);
  std::vector<std::vector<std::uint8_t>> junk = forgeries("x:y", random);
  for (int i = 0; i < 8; ++i) {
    std::vector<std::uint8_t> noise(1 + random() % 300);
    for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
    junk.push_back(std::move(noise));
  }
  // 20 datagrams every 10 ms for 12 s (more than twice the silence time).
  const auto until = std::chrono::steady_clock::now() + 12s;
  std::size_t sent = 0;
  for (int round = 0; round < 1200 && std::chrono::steady_clock::now() < until; ++round) {
    for (int i = 0; i < 20; ++i, ++sent) {
      const auto& d = junk[sent % junk.size()];
      const auto& to = targets[sent % 2];
      sendto(stranger, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    std::this_thread::sleep_for(10ms);
  }
  close(stranger);
  const auto a_seen = states_since(a, a_before), b_seen = states_since(b, b_before);
  EXPECT_TRUE(std::none_of(a_seen.begin(), a_seen.end(), [](IceState s) { return !ice_usable(s); }))
      << state_list(a_seen);
  EXPECT_TRUE(std::none_of(b_seen.begin(), b_seen.end(), [](IceState s) { return !ice_usable(s); }))
      << state_list(b_seen);
  EXPECT_TRUE(ice_usable(state_of(a)));
  EXPECT_TRUE(ice_usable(state_of(b)));
}

// A NAT on loopback in front of `inside`: the other end reaches `target` only by sending to
// `front()`, and `target` sees it at the NAT's outer port, which rebind() moves (the NAT forgot
// the mapping and made a new one; what `target` sends to the old port is lost). One thread
// forwards both ways until the NAT goes.
class LoopbackNat {
 public:
  explicit LoopbackNat(sockaddr_in target) : target_(target) {
    front_ = open_socket();
    outer_ = open_socket();
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackNat() {
    stop_ = true;
    thread_.join();
    close(front_);
    close(outer_);
  }
  sockaddr_in front() const { return address_of(front_); }
  std::uint16_t outer_port() {
    std::lock_guard lock(mutex_);
    return ntohs(address_of(outer_).sin_port);
  }
  // Returns once datagrams go out from the new port.
  void rebind() {
    std::unique_lock lock(mutex_);
    rebind_ = true;
    cv_.wait_for(lock, 5s, [&] { return !rebind_; });
  }

 private:
  static int open_socket() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in any = ipv4("127.0.0.1", 0);
    bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    return fd;
  }
  static sockaddr_in address_of(int fd) {
    sockaddr_in out{};
    socklen_t length = sizeof out;
    getsockname(fd, reinterpret_cast<sockaddr*>(&out), &length);
    return out;
  }
  void run() {
    std::vector<std::uint8_t> buffer(65536);
    while (!stop_) {
      {
        std::lock_guard lock(mutex_);
        if (rebind_) {
          close(outer_);
          outer_ = open_socket();
          rebind_ = false;
          cv_.notify_all();
        }
      }
      pollfd p[2] = {{front_, POLLIN, 0}, {outer_, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      if (p[0].revents & POLLIN) {
        const ssize_t n = recvfrom(front_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n >= 0) {
          inside_ = from;
          sendto(outer_, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&target_),
                 sizeof target_);
        }
      }
      length = sizeof from;
      if (p[1].revents & POLLIN) {
        const ssize_t n = recvfrom(outer_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n >= 0 && inside_ && from.sin_port == target_.sin_port && from.sin_addr.s_addr == target_.sin_addr.s_addr) {
          sendto(front_, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&*inside_),
                 sizeof *inside_);
        }
      }
    }
  }

  sockaddr_in target_;
  int front_ = -1, outer_ = -1;
  std::optional<sockaddr_in> inside_;  // the end behind the NAT, as it last sent
  std::mutex mutex_;
  std::condition_variable cv_;
  bool rebind_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The same "candidate:..." line at another address and port.
std::string at_address(const std::string& line, const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  std::istringstream in(line);
  std::string out;
  int field = 0;
  for (std::string word; in >> word; ++field) {
    if (!out.empty()) out += ' ';
    out += field == 4 ? std::string(text) : field == 5 ? std::to_string(ntohs(address.sin_port)) : word;
  }
  return out;
}

// The (candidate-less) port of the first host candidate `p` gathered.
std::uint16_t gathered_port(IcePeer& p) {
  std::lock_guard lock(p.mutex);
  std::istringstream in(p.candidates.front());
  std::string word;
  for (int field = 0; field <= 5 && in >> word; ++field) {
  }
  return static_cast<std::uint16_t>(std::stoi(word));
}

// One end sits behind a NAT that forgets its mapping mid-session and makes a new one on another
// port. The end behind it keeps sending checks, which reach the other end from the new address (a
// peer-reflexive candidate); the other end moves to it and both directions carry on. Either end
// may be the one behind the NAT's controlling agent.
TEST(IceLiveness, ANatRebindingIsFollowedWhereThePeersChecksReachUs) {
  for (const bool inside_controls : {true, false}) {
    SCOPED_TRACE(inside_controls ? "the end behind the NAT controls" : "the end behind the NAT is controlled");
    IcePeer inside(inside_controls), outside(!inside_controls);
    ASSERT_TRUE(inside.wait([&] { return !inside.candidates.empty(); }));
    ASSERT_TRUE(outside.wait([&] { return !outside.candidates.empty(); }));
    LoopbackNat nat(ipv4("127.0.0.1", gathered_port(outside)));
    const IceCredentials in_credentials = *inside.thread.call([&] { return inside.ice->local_credentials(); });
    const IceCredentials out_credentials = *outside.thread.call([&] { return outside.ice->local_credentials(); });
    // The end behind the NAT learns the other's candidate as the NAT's front; the other learns
    // nothing and finds it through its checks (peer-reflexive), as behind a real NAT.
    std::vector<std::string> outside_candidates;
    {
      std::lock_guard lock(outside.mutex);
      outside_candidates = outside.candidates;
    }
    outside.thread.call([&] { EXPECT_TRUE(outside.ice->set_remote_credentials(in_credentials)); });
    inside.thread.call([&] {
      EXPECT_TRUE(inside.ice->set_remote_credentials(out_credentials));
      for (const auto& c : outside_candidates) inside.ice->add_remote_candidate(at_address(c, nat.front()));
    });
    ASSERT_TRUE(inside.wait([&] { return usable(inside); }));
    ASSERT_TRUE(outside.wait([&] { return usable(outside); }));

    // Each end sends a numbered tick every 50 ms; the test waits for one sent after the rebinding.
    std::atomic<std::uint32_t> number{0};
    std::atomic<bool> ticking{true};
    std::thread ticks([&] {
      for (int i = 0; i < 600 && ticking; ++i) {  // at most 30 s
        const std::uint32_t n = ++number;
        const std::vector<std::uint8_t> tick = {0x80, 0x60, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        inside.ice->send(tick);
        outside.ice->send(tick);
        std::this_thread::sleep_for(50ms);
      }
    });
    auto heard_after = [](IcePeer& p, std::uint32_t after) {
      return p.wait(
          [&] {
            return std::any_of(p.received.begin(), p.received.end(), [&](const std::vector<std::uint8_t>& d) {
              return d.size() == 6 && (std::uint32_t{d[2]} << 24 | std::uint32_t{d[3]} << 16 | std::uint32_t{d[4]} << 8 | d[5]) > after;
            });
          },
          20s);
    };
    EXPECT_TRUE(heard_after(inside, 0));
    EXPECT_TRUE(heard_after(outside, 0));
    const std::uint16_t old_port = nat.outer_port();
    nat.rebind();
    ASSERT_NE(nat.outer_port(), old_port);
    const std::uint32_t at_rebinding = number.load();
    const auto start = std::chrono::steady_clock::now();
    const bool outside_hears = heard_after(outside, at_rebinding);
    const bool inside_hears = heard_after(inside, at_rebinding);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ticking = false;
    ticks.join();
    EXPECT_TRUE(outside_hears);
    EXPECT_TRUE(inside_hears) << "the other end kept sending to the NAT's old port";
    std::cout << "both directions carried on " << took.count() << " ms after the rebinding\n";
    const auto pair = selected_pair(outside);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->remote.port, nat.outer_port());
    EXPECT_TRUE(ice_usable(state_of(inside))) << ice_state_name(state_of(inside));
    EXPECT_TRUE(ice_usable(state_of(outside))) << ice_state_name(state_of(outside));
  }
}

}  // namespace
}  // namespace molvex_platform::webrtc

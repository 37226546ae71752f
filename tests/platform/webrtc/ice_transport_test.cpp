#include "platform/webrtc/impl/ice_transport.hpp"

#include <gtest/gtest.h>

#include <future>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <sstream>
#include <mutex>
#include <thread>

#include "platform/webrtc/impl/demux.hpp"
#include "platform/webrtc/impl/dtls_transport.hpp"
#include "platform/webrtc/impl/ice_servers.hpp"
#include "platform/webrtc/impl/local_addresses.hpp"
#include "platform/webrtc/impl/udp_socket_tuning.hpp"
#include "tests/platform/webrtc/ice_peer.hpp"
#include "tests/platform/webrtc/loopback_udp.hpp"
#include "tests/platform/webrtc/scripted_ice_peer.hpp"
#include "tests/platform/webrtc/socket_buffer_floor.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

namespace molvex_platform::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::introduce;
using testing::IcePeer;
using testing::selected_pair;
using testing::usable;

TEST(IceTransport, ConnectsOverLoopbackAndCarriesDatagramsBothWays) {
  IcePeer a(true), b(false);
  introduce(a, b);
  ASSERT_TRUE(a.wait([&] { return usable(a); }));
  ASSERT_TRUE(b.wait([&] { return usable(b); }));
  {
    std::lock_guard lock(a.mutex);
    EXPECT_TRUE(a.candidates.front().starts_with("candidate:")) << a.candidates.front();
  }
  const std::vector<std::uint8_t> ping{0x80, 1, 2, 3}, pong{0x16, 9};
  EXPECT_TRUE(a.ice->send(ping));
  EXPECT_TRUE(b.ice->send(pong));
  ASSERT_TRUE(b.wait([&] { return !b.received.empty(); }));
  ASSERT_TRUE(a.wait([&] { return !a.received.empty(); }));
  EXPECT_EQ(b.received.front(), ping);
  EXPECT_EQ(a.received.front(), pong);
  auto pair = *a.thread.call([&] { return a.ice->selected_pair(); });
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->local.address, "127.0.0.1");
  EXPECT_EQ(pair->local.type, "host");
}

TEST(IceTransport, ABurstArrivesAsSeparateDatagramsInOrder) {
  IcePeer a(true), b(false);
  introduce(a, b);
  ASSERT_TRUE(a.wait([&] { return usable(a); }));
  ASSERT_TRUE(b.wait([&] { return usable(b); }));
  // More than one system call's worth, of differing sizes (DTLS-looking first bytes).
  std::vector<std::vector<std::uint8_t>> sent;
  PacketBatch burst;
  for (int i = 0; i < 100; ++i) {
    std::vector<std::uint8_t> d(1 + (i * 53) % 1200, static_cast<std::uint8_t>(i));
    d[0] = 23;
    burst.append(d);
    sent.push_back(std::move(d));
  }
  a.thread.call([&] { a.ice->send_batch(burst); });
  EXPECT_TRUE(b.wait([&] { return b.received.size() >= sent.size(); }));
  std::lock_guard lock(b.mutex);
  EXPECT_EQ(b.received, sent);
  EXPECT_EQ(*a.thread.call([&] { return a.ice->bytes_sent() > 0; }), true);
}

// One DTLS end over `lower`, on `thread`: its state, the application data it received, and every
// datagram the layer below handed up.
struct DtlsEnd {
  DtlsEnd(NetworkThread& thread, Transport& lower, DtlsRole role, std::shared_ptr<const Certificate> own,
          std::string expects)
      : thread(thread), lower(lower) {
    thread.call([&] {
      DtlsCallbacks callbacks;
      callbacks.on_state = [this](DtlsState s) { record([&] { state = s; }); };
      callbacks.on_data = [this](Bytes b) { record([&] { data.emplace_back(b.begin(), b.end()); }); };
      dtls = std::make_unique<DtlsTransport>(
          thread, lower, std::move(own), role, [expects](std::string_view fp) { return fp == expects; }, callbacks);
      lower.set_receiver([this](Bytes b) {
        record([&] { wire.emplace_back(b.begin(), b.end()); });
        if (classify_packet(b) == PacketClass::dtls) dtls->receive(b);
      });
      if (role == DtlsRole::client) dtls->start(30000);
    });
  }
  ~DtlsEnd() {
    thread.call([&] {
      lower.set_receiver(nullptr);
      dtls.reset();
    });
  }
  void record(const std::function<void()>& change) {
    std::lock_guard lock(mutex);
    change();
    cv.notify_all();
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return pred(); });
  }
  bool send(const std::string& text) {
    return *thread.call([&] { return dtls->send(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())); });
  }
  bool received(const std::string& text) {
    return wait([&] { return std::find(data.begin(), data.end(), std::vector<std::uint8_t>(text.begin(), text.end())) != data.end(); });
  }

  NetworkThread& thread;
  Transport& lower;
  std::unique_ptr<DtlsTransport> dtls;
  std::mutex mutex;
  std::condition_variable cv;
  DtlsState state = DtlsState::new_;
  std::vector<std::vector<std::uint8_t>> data;
  std::vector<std::vector<std::uint8_t>> wire;
};

// The same "candidate:..." line with another priority.
std::string with_priority(const std::string& line, std::uint32_t priority) {
  std::istringstream in(line);
  std::string out;
  int field = 0;
  for (std::string word; in >> word; ++field) {
    if (!out.empty()) out += ' ';
    out += field == 3 ? std::to_string(priority) : word;
  }
  return out;
}

// An independent controlling peer with two addresses nominates a pair, which our (controlled) side
// selects, and then sends from its other address: ICE lets it, and browsers do on machines with
// several addresses. Its checks validated both addresses, so the handshake completes and data flows
// both ways; datagrams from an address no check validated are still dropped.
// Connects `ours` with a peer on 127.0.0.1 and 127.0.0.2 whose pairs both pass their checks; the
// pair we selected, or nothing when ICE did not complete.
std::optional<IcePairInfo> connect_to_two_addresses(IcePeer& ours, testing::ScriptedIcePeer& peer) {
  const auto theirs = peer.candidates(2);
  EXPECT_EQ(theirs.size(), 2u);
  if (theirs.size() != 2u || !ours.wait([&] { return !ours.candidates.empty(); })) return std::nullopt;
  const IceCredentials our_credentials = *ours.thread.call([&] { return ours.ice->local_credentials(); });
  ours.thread.call([&] {
    EXPECT_TRUE(ours.ice->set_remote_credentials(peer.credentials()));
    // Ranked alike here, so that libnice keeps the pair nominated first and never moves to the
    // other (it moves only to a pair it ranks higher).
    for (const auto& c : theirs) {
      EXPECT_EQ(ours.ice->add_remote_candidate(with_priority(c, 2015364095)), RemoteCandidateResult::added) << c;
    }
  });
  {
    std::lock_guard lock(ours.mutex);
    peer.set_remote(our_credentials, ours.candidates);
  }
  if (!peer.wait_ready() || !ours.wait([&] { return ours.reached(IceState::completed); })) return std::nullopt;
  return selected_pair(ours);
}

TEST(IceTransport, TakesDataFromAValidatedPairItDidNotSelect) {
  IcePeer ours(false);
  NetworkThread peer_thread("test-ice-peer");
  testing::ScriptedIcePeer peer(peer_thread, {"127.0.0.1", "127.0.0.2"});
  const auto selected = connect_to_two_addresses(ours, peer);
  ASSERT_TRUE(selected);
  const std::string other = selected->remote.address == "127.0.0.1" ? "127.0.0.2" : "127.0.0.1";
  ASSERT_TRUE(peer.send_from(other));

  auto our_cert = Certificate::generate(), peer_cert = Certificate::generate();
  DtlsEnd server(peer_thread, peer, DtlsRole::server, peer_cert, our_cert->fingerprint());
  DtlsEnd client(ours.thread, *ours.ice, DtlsRole::client, our_cert, peer_cert->fingerprint());
  ASSERT_TRUE(client.wait([&] { return client.state == DtlsState::connected; }));
  ASSERT_TRUE(server.wait([&] { return server.state == DtlsState::connected; }));
  EXPECT_TRUE(client.send("ping"));
  EXPECT_TRUE(server.send("pong"));
  EXPECT_TRUE(server.received("ping"));
  EXPECT_TRUE(client.received("pong"));

  // DTLS- and SRTP-looking datagrams to our port from an address no check validated, then one more
  // exchange that arrives after them.
  const int stranger = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(stranger, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.3", &from.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(selected->local.port);
  ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  const std::vector<std::vector<std::uint8_t>> strays = {{23, 0xFE, 0xFD, 0x5A}, {0x80, 0x60, 0x5A, 0x5A}};
  for (const auto& d : strays) {
    EXPECT_EQ(sendto(stranger, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  }
  close(stranger);
  EXPECT_TRUE(server.send("pong 2"));
  EXPECT_TRUE(client.received("pong 2"));
  EXPECT_TRUE(client.send("ping 2"));
  EXPECT_TRUE(server.received("ping 2"));
  {
    std::lock_guard lock(client.mutex);
    for (const auto& d : strays) EXPECT_EQ(std::count(client.wire.begin(), client.wire.end(), d), 0);
  }
  // The two sides disagreed all along.
  EXPECT_EQ(selected_pair(ours)->remote.address, selected->remote.address);
}

// A peer that sends nothing (a data-only session idle for a while) stays connected through the
// answers to our consent checks, which libnice on its side gives; once the peer is gone the
// connection turns disconnected.
TEST(IceTransport, AnIdlePeerStaysConnectedThroughTheAnswersToOurChecks) {
  IcePeer ours(false, {}, 1500);
  NetworkThread peer_thread("test-ice-peer");
  auto peer = std::make_unique<testing::ScriptedIcePeer>(peer_thread, std::vector<std::string>{"127.0.0.1", "127.0.0.2"});
  ASSERT_TRUE(connect_to_two_addresses(ours, *peer));
  std::this_thread::sleep_for(5s);  // more than three silence times
  {
    std::lock_guard lock(ours.mutex);
    EXPECT_FALSE(ours.reached(IceState::disconnected));
    EXPECT_TRUE(ice_usable(ours.states.back()));
  }
  peer.reset();
  EXPECT_TRUE(ours.wait([&] { return ours.states.back() == IceState::disconnected; }, 10s));
}

// Short records anyone could forge with the peer's address, sent after the handshake from the
// selected pair's address and then from the other validated one: the connection stays up and
// carries data both ways after each.
TEST(IceTransport, ForgedRecordsFromThePeersAddressesLeaveTheConnectionUp) {
  IcePeer ours(false);
  NetworkThread peer_thread("test-ice-peer");
  testing::ScriptedIcePeer peer(peer_thread, {"127.0.0.1", "127.0.0.2"});
  const auto selected = connect_to_two_addresses(ours, peer);
  ASSERT_TRUE(selected);
  auto our_cert = Certificate::generate(), peer_cert = Certificate::generate();
  DtlsEnd server(peer_thread, peer, DtlsRole::server, peer_cert, our_cert->fingerprint());
  DtlsEnd client(ours.thread, *ours.ice, DtlsRole::client, our_cert, peer_cert->fingerprint());
  ASSERT_TRUE(client.wait([&] { return client.state == DtlsState::connected; }));
  ASSERT_TRUE(server.wait([&] { return server.state == DtlsState::connected; }));
  const std::vector<std::vector<std::uint8_t>> forged = {
      {23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 9, 0, 0},              // application data, empty body
      {23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 9, 0, 2, 0x02, 0x28},  // application data, two bytes
      {21, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 9, 0, 2, 0x02, 0x28},  // alert, two bytes
  };
  const std::string other = selected->remote.address == "127.0.0.1" ? "127.0.0.2" : "127.0.0.1";
  long round = 0;
  for (const std::string& from : {selected->remote.address, other}) {
    ++round;
    ASSERT_TRUE(peer.send_from(from));
    for (const auto& record : forged) EXPECT_TRUE(peer.send(record));
    const std::string ping = "ping from " + from, pong = "pong from " + from;
    EXPECT_TRUE(server.send(pong));
    EXPECT_TRUE(client.received(pong)) << from;
    EXPECT_TRUE(client.send(ping));
    EXPECT_TRUE(server.received(ping)) << from;
    std::lock_guard lock(client.mutex);
    EXPECT_EQ(client.state, DtlsState::connected);
    for (const auto& record : forged) EXPECT_EQ(std::count(client.wire.begin(), client.wire.end(), record), round) << from;
  }
}

TEST(UdpSocketTuning, WidensBuffersAndCountsWhatTheKernelDropped) {
  auto udp = testing::loopback_udp();
  ASSERT_TRUE(udp);
  const int rx = udp->rx, tx = udp->tx;
  sockaddr_in at = udp->to;
  EXPECT_EQ(udp_receive_drops(rx), std::optional<std::uint64_t>(0));
  // A tiny buffer overflows at once on loopback: nothing reads it while 200 datagrams arrive.
  int tiny = 4096;
  ASSERT_EQ(setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny), 0);
  std::vector<std::uint8_t> datagram(1200, 0x42);
  for (int i = 0; i < 200; ++i) {
    sendto(tx, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  auto drops = udp_receive_drops(rx);
  ASSERT_TRUE(drops.has_value());
  EXPECT_GT(*drops, 100u);
  EXPECT_GE(widen_udp_buffers(rx), testing::widened_buffer_floor());
  EXPECT_EQ(udp_receive_drops(-1), std::nullopt);
}

// Two connected peers; a drops what it receives while `deaf` is set, and b sends a tick every 50 ms
// (for at most 15 s) so that a hears again once `deaf` is cleared.
struct DeafToTicks {
  DeafToTicks(std::uint32_t silence_ms, std::uint32_t consent_lost_ms)
      : a(true,
          [this](PacketDirection d, Bytes) {
            return PacketVerdict{.drop = d == PacketDirection::receive && deaf.load()};
          },
          silence_ms, consent_lost_ms),
        b(false) {
    introduce(a, b);
    connected = a.wait([&] { return usable(a); }) && b.wait([&] { return usable(b); });
    sender = std::thread([this] {
      const std::vector<std::uint8_t> tick{0x80, 0};
      for (int i = 0; i < 300 && run; ++i) {
        b.ice->send(tick);
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~DeafToTicks() {
    run = false;
    sender.join();
  }

  std::atomic<bool> deaf{false};
  std::atomic<bool> run{true};
  IcePeer a, b;
  bool connected = false;
  std::thread sender;
};

TEST(IceTransport, SilenceTurnsDisconnectedAndTrafficBringsItBack) {
  DeafToTicks t(600, 30000);
  ASSERT_TRUE(t.connected);
  t.deaf = true;
  EXPECT_TRUE(t.a.wait([&] { return t.a.states.back() == IceState::disconnected; }, 5s));
  t.deaf = false;
  EXPECT_TRUE(t.a.wait([&] { return ice_usable(t.a.states.back()); }, 5s));
}

// A peer silent past the consent time fails the transport for good: traffic afterwards does not
// bring it back.
TEST(IceTransport, LongSilenceLosesConsent) {
  DeafToTicks t(300, 1200);
  ASSERT_TRUE(t.connected);
  t.deaf = true;
  EXPECT_TRUE(t.a.wait([&] { return t.a.reached(IceState::disconnected); }, 5s));
  EXPECT_TRUE(t.a.wait([&] { return t.a.states.back() == IceState::failed; }, 10s));
  t.deaf = false;
  std::this_thread::sleep_for(500ms);
  std::lock_guard lock(t.a.mutex);
  EXPECT_EQ(t.a.states.back(), IceState::failed);
}

TEST(IceTransport, RemoteCandidateFilter) {
  IcePeer a(true);
  struct Case {
    const char* line;
    RemoteCandidateResult want;
  } cases[] = {
      {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", RemoteCandidateResult::added},
      {"a=candidate:2 1 UDP 2122260223 127.0.0.1 50002 typ host generation 0 network-id 1",
       RemoteCandidateResult::added},
      {"candidate:3 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active", RemoteCandidateResult::ignored},
      {"candidate:4 1 udp 2122260223 0b1f3a8c-3bd1-4bbf-9c51-6a1b3c1d2e3f.local 50004 typ host",
       RemoteCandidateResult::ignored},
      {"candidate:5 2 udp 2122260222 127.0.0.1 50005 typ host", RemoteCandidateResult::ignored},  // RTCP: muxed
      {"candidate:6 1 udp", RemoteCandidateResult::invalid},
      {"", RemoteCandidateResult::invalid},
      {"candidate:7 1 udp 1 not-an-address 1 typ host", RemoteCandidateResult::invalid},
  };
  for (const auto& c : cases) {
    auto got = *a.thread.call([&] { return a.ice->add_remote_candidate(c.line); });
    EXPECT_EQ(got, c.want) << c.line;
  }
}

TEST(IceServers, ParsesUrls) {
  struct Case {
    const char* url;
    bool ok;
    IceUrlKind kind;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"stun:stun.example.org", true, IceUrlKind::stun, "stun.example.org", 3478},
      {"stun:1.2.3.4:19302", true, IceUrlKind::stun, "1.2.3.4", 19302},
      {"turn:127.0.0.1:3479?transport=udp", true, IceUrlKind::turn, "127.0.0.1", 3479},
      {"TURN:relay.example.org", true, IceUrlKind::turn, "relay.example.org", 3478},
      {"turn:relay.example.org?transport=tcp", false, {}, "", 0},
      {"turns:relay.example.org", false, {}, "", 0},
      {"stun:[::1]:3478", false, {}, "", 0},
      {"stun:host:0", false, {}, "", 0},
      {"stun:host:70000", false, {}, "", 0},
      {"stun:", false, {}, "", 0},
      {"http://x", false, {}, "", 0},
  };
  for (const auto& c : cases) {
    auto got = parse_ice_url(c.url);
    ASSERT_EQ(got.has_value(), c.ok) << c.url;
    if (!got) continue;
    EXPECT_EQ(got->kind, c.kind) << c.url;
    EXPECT_EQ(got->host, c.host) << c.url;
    EXPECT_EQ(got->port, c.port) << c.url;
  }
}

TEST(IceServers, FirstStunWinsAndEveryTurnBecomesARelay) {
  auto resolved = resolve_ice_servers({
      {{"stun:127.0.0.1:1000", "stun:127.0.0.2:2000"}, "", ""},
      {{"turn:127.0.0.1:3479", "bogus:x"}, "u", "p"},
      {{"turn:127.0.0.3"}, "u2", "p2"},
  });
  ASSERT_TRUE(resolved.stun.has_value());
  EXPECT_EQ(resolved.stun->port, 1000);
  ASSERT_EQ(resolved.relays.size(), 2u);
  EXPECT_EQ(resolved.relays[0].endpoint.port, 3479);
  EXPECT_EQ(resolved.relays[1].username, "u2");
}

TEST(IceServers, ANameThatDoesNotResolveInTimeIsSkippedAndTheRestKept) {
  // A resolver that hangs until the test ends (a DNS server that never answers).
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  HostResolver resolver = [released](const std::string& host) -> std::optional<std::string> {
    if (host == "quick.test") return "127.0.0.9";
    released.wait();
    return "127.0.0.8";
  };
  const auto started = std::chrono::steady_clock::now();
  auto resolved = resolve_ice_servers({{{"stun:hang.test:1000", "stun:quick.test:2000"}, "", ""},
                                       {{"turn:hang.test"}, "u", "p"},
                                       {{"turn:127.0.0.1:3479"}, "u2", "p2"}},
                                      resolver, std::chrono::milliseconds(1500));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  ASSERT_TRUE(resolved.stun.has_value());
  EXPECT_EQ(resolved.stun->address, "127.0.0.9");
  ASSERT_EQ(resolved.relays.size(), 1u);
  EXPECT_EQ(resolved.relays[0].username, "u2");
  release->set_value();
}

std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// One list naming 2 000 hosts, a resolver that never answers, and repeated setups: the URLs are
// cut to the first 16 and the lookups share a few threads instead of one each.
TEST(IceServers, ManyNamesAndAStuckResolverUseAFewThreads) {
  std::vector<std::string> urls;
  for (int i = 0; i < 2000; ++i) urls.push_back("turn:h" + std::to_string(i) + ".test");
  std::mutex mutex;
  std::set<std::string> asked;
  HostResolver answering = [&](const std::string& host) -> std::optional<std::string> {
    std::lock_guard lock(mutex);
    asked.insert(host);
    return "127.0.0.7";
  };
  auto quick = resolve_ice_servers({{urls, "u", "p"}}, answering, std::chrono::seconds(20));
  EXPECT_EQ(quick.relays.size(), kMaxIceUrls);
  EXPECT_EQ(asked.size(), kMaxIceUrls);

  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  HostResolver stuck = [released](const std::string&) -> std::optional<std::string> {
    released.wait();
    return std::nullopt;
  };
  const std::size_t before = process_threads();
  for (int setup = 0; setup < 3; ++setup) {
    auto resolved = resolve_ice_servers({{urls, "u", "p"}}, stuck, std::chrono::milliseconds(100));
    EXPECT_TRUE(resolved.relays.empty());
    EXPECT_LE(process_threads(), before + kResolverThreads) << "setup " << setup;
  }
  EXPECT_LE(ice_resolver_threads(), kResolverThreads);
  release->set_value();
}

}  // namespace
}  // namespace molvex_platform::webrtc

namespace molvex_platform::webrtc {
namespace {

TEST(LocalAddresses, IPv4OnlyAndNeverEmptyWhileLoopbackIsUp) {
  auto addresses = ipv4_interface_addresses();
  ASSERT_FALSE(addresses.empty());
  for (const auto& a : addresses) {
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, a.c_str(), &parsed), 1) << a;
  }
}

}  // namespace
}  // namespace molvex_platform::webrtc

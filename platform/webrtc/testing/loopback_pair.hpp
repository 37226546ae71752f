#pragma once
// Test double for code that owns a peer connection: two real connections of ours in one process
// on 127.0.0.1 (a connection takes about 100 ms), signalled through an Asio thread the way the
// application relays descriptions and candidates. `transit` may rewrite each description on its
// way (a swapped fingerprint, for one). Target platform_webrtc_testing.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/webrtc/peer_connection.hpp"
#include "platform/webrtc/sdp/features.hpp"

namespace molvex_platform::webrtc::testing {

struct PeerEvents {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<PeerConnectionState> states;
  std::vector<std::string> ice_states;  // "checking@<ms>": the ICE states with a steady-clock time
  std::vector<std::string> candidates;
  std::shared_ptr<RemoteVideoTrack> track;
  std::vector<std::shared_ptr<DataChannel>> channels;  // the peer opened them, in announcement order
  bool gathered = false;
  bool closed = false;

  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return pred(); });
  }
  bool saw(PeerConnectionState s) {
    return std::find(states.begin(), states.end(), s) != states.end();
  }
};

// 127.0.0.1 only, H.264 offered or accepted, video received, no data channel.
Configuration loopback_config(PacketHook hook = {});
// The same with data channels.
Configuration loopback_data_config(PacketHook hook = {});

class PeerPair {
 public:
  using Transit = std::function<void(Description&)>;

  PeerPair(Configuration offerer, Configuration answerer) {
    relay_thread_ = std::thread([this] { io_.run(); });
    a = make(std::move(offerer), a_events, [this](const IceCandidate& c) { relay(b, c); });
    b = make(std::move(answerer), b_events, [this](const IceCandidate& c) { relay(a, c); });
  }
  ~PeerPair() {
    a.reset();
    b.reset();
    work_.reset();
    io_.stop();
    relay_thread_.join();
  }

  // Offer from a, answer from b, each passing through `transit`. Returns the first error text.
  std::string negotiate(const Transit& transit = {}) {
    auto offer = a->create_offer();
    if (auto* e = std::get_if<RtcError>(&offer)) return e->text;
    if (auto e = a->set_local_description(std::get<Description>(offer))) return e->text;
    Description sent = std::get<Description>(offer);
    if (transit) transit(sent);
    if (auto e = b->set_remote_description(sent)) return e->text;
    auto answer = b->create_answer();
    if (auto* e = std::get_if<RtcError>(&answer)) return e->text;
    if (auto e = b->set_local_description(std::get<Description>(answer))) return e->text;
    Description back = std::get<Description>(answer);
    if (transit) transit(back);
    if (auto e = a->set_remote_description(back)) return e->text;
    return {};
  }

  std::shared_ptr<PeerConnection> a, b;
  PeerEvents a_events, b_events;

 private:
  std::shared_ptr<PeerConnection> make(Configuration config, PeerEvents& events,
                                       std::function<void(const IceCandidate&)> on_candidate) {
    PeerConnectionCallbacks cb;
    cb.on_candidate = [&events, on_candidate](const IceCandidate& c) {
      {
        std::lock_guard lock(events.mutex);
        events.candidates.push_back(c.candidate);
      }
      on_candidate(c);
    };
    cb.on_gathering_done = [&events] {
      std::lock_guard lock(events.mutex);
      events.gathered = true;
      events.cv.notify_all();
    };
    cb.on_ice_state = [&events](IceConnectionState s) {
      std::lock_guard lock(events.mutex);
      events.ice_states.push_back(std::string(to_string(s)) + "@" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() / 1000000 % 100000));
    };
    cb.on_state = [&events](PeerConnectionState s) {
      std::lock_guard lock(events.mutex);
      events.states.push_back(s);
      events.cv.notify_all();
    };
    cb.on_track = [&events](std::shared_ptr<RemoteVideoTrack> t) {
      std::lock_guard lock(events.mutex);
      events.track = std::move(t);
      events.cv.notify_all();
    };
    cb.on_data_channel = [&events](std::shared_ptr<DataChannel> channel) {
      std::lock_guard lock(events.mutex);
      events.channels.push_back(std::move(channel));
      events.cv.notify_all();
    };
    cb.on_closed = [&events] {
      std::lock_guard lock(events.mutex);
      events.closed = true;
      events.cv.notify_all();
    };
    auto created = PeerConnection::create(std::move(config), std::move(cb));
    if (auto* e = std::get_if<RtcError>(&created)) throw std::runtime_error(e->text);
    return std::get<std::shared_ptr<PeerConnection>>(created);
  }

  // Callbacks must not block: hand the candidate to the relay thread.
  void relay(std::shared_ptr<PeerConnection>& to, const IceCandidate& c) {
    std::weak_ptr<PeerConnection> target = to;
    boost::asio::post(io_, [target, c] {
      if (auto pc = target.lock()) pc->add_ice_candidate(c);
    });
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread relay_thread_;
};

// A version-2 RTP packet with payload type 102 and no extensions.
std::vector<std::uint8_t> rtp_packet(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts, bool marker,
                                     std::vector<std::uint8_t> payload);

}  // namespace molvex_platform::webrtc::testing

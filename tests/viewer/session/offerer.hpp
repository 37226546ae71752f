/*
 * A loopback peer connection posing as a host: it offers one H.264 track and three data channels,
 * optionally with FlexFEC, and streams a test picture from its own thread. The test relays
 * offer_sdp to the viewer, feeds the viewer's answer and candidates to on_viewer_signal, and
 * attaches the viewer's handle. Local candidates found before attach_viewer are held and then
 * flushed in order. One mutex and condition variable carry the connection states and the answered
 * flag to waiting tests.
 */
#pragma once
// A host stand-in for the session tests: our own peer connection offering H.264 (optionally with
// FlexFEC) and the data channels "ctrl", "file" and "input", sending a libx264 test picture on a
// thread and answering key-frame requests. Candidates and the answer travel as the core relays them.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/webrtc/testing/loopback_pair.hpp"
#include "signal/rtc/ice_candidate.hpp"
#include "tests/platform/webrtc/interop/h264_source.hpp"
#include "viewer/session/session_state.hpp"

namespace molvex_viewer::testing {

namespace rtc = molvex_platform::webrtc;

class Offerer {
 public:
  explicit Offerer(bool flexfec = false) {
    rtc::Configuration config = rtc::testing::loopback_data_config();
    if (flexfec) {
      config.media.video_codecs.push_back(rtc::sdp::flexfec_codec());
      config.media.video_features.flexfec = rtc::sdp::FecParams{};
    }
    rtc::PeerConnectionCallbacks cb;
    // Every state is appended, never replaced, so wait_state also sees a state that has already
    // passed.
    cb.on_state = [this](rtc::PeerConnectionState s) {
      std::lock_guard lock(mutex_);
      states.push_back(s);
      cv.notify_all();
    };
    cb.on_candidate = [this](const rtc::IceCandidate& c) {
      molvex_signal::rtc::IceCandidateInit init{c.candidate, c.sdp_mid, static_cast<std::uint16_t>(c.sdp_mline_index),
                                                c.username_fragment};
      auto json = molvex_signal::rtc::candidate_to_json(init);
      if (!json) return;
      Json message = Json::object();
      message["kind"] = "ice";
      message["candidate"] = *json;
      std::lock_guard lock(mutex_);
      // Without an attached viewer, the candidate is kept under the same lock that attach_viewer
      // flushes under, so a new candidate cannot overtake the held ones.
      if (viewer_) viewer_->post_signal(message);
      else held_.push_back(message);
    };
    auto created = rtc::PeerConnection::create(std::move(config), std::move(cb));
    // std::get throws std::bad_variant_access when creation returned its other alternative, which
    // fails the test at once.
    pc = std::get<std::shared_ptr<rtc::PeerConnection>>(created);
    track = std::get<std::shared_ptr<rtc::LocalVideoTrack>>(pc->add_video_track({kSsrc, kSsrc + 1, "host", "s", "t"}));
    for (const char* label : {"ctrl", "file", "input"}) {
      rtc::DataChannelInit init;
      if (std::string(label) == "input") {
        // The input channel is unordered with no retransmits; ctrl and file keep the default
        // settings.
        init.ordered = false;
        init.max_retransmits = 0;
      }
      channels.push_back(std::get<std::shared_ptr<rtc::DataChannel>>(pc->create_data_channel(label, init)));
    }
    auto offer = std::get<rtc::Description>(pc->create_offer());
    pc->set_local_description(offer);
    offer_sdp = offer.sdp;
  }

  // Joins the sending thread before closing, so the thread no longer reads RTCP or writes RTP on
  // the track of a closed connection.
  ~Offerer() {
    stop_video();
    pc->close();
  }

  // The viewer's signals, as the core would relay them.
  void on_viewer_signal(const Json& message) {
    if (message.value("kind", "") == "answer") {
      pc->set_remote_description({rtc::DescriptionType::answer, message.value("sdp", "")});
      std::lock_guard lock(mutex_);
      answered = true;
      cv.notify_all();
    } else if (message.value("kind", "") == "ice" && message.contains("candidate")) {
      if (auto c = molvex_signal::rtc::candidate_from_json(message["candidate"]))
        pc->add_ice_candidate({c->candidate, c->sdp_mid.value_or(""), c->sdp_mline_index.value_or(0), ""});
    }
  }

  void attach_viewer(std::shared_ptr<NativeSessionHandle> viewer) {
    std::lock_guard lock(mutex_);
    viewer_ = viewer;
    for (auto& m : held_) viewer_->post_signal(m);
    held_.clear();
  }
  void detach_viewer() {
    std::lock_guard lock(mutex_);
    viewer_.reset();
  }

  // True once s appears anywhere in the recorded history, false if limit passes without it.
  bool wait_state(rtc::PeerConnectionState s, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    return cv.wait_for(lock, limit, [&] { return std::find(states.begin(), states.end(), s) != states.end(); });
  }

  // Sends 30 frames a second until stopped; a key-frame request makes the next frame an IDR.
  void start_video(int width, int height) {
    video_ = std::thread([this, width, height] {
      rtc::testing::H264Source source(width, height);
      std::uint16_t seq = 1000;
      std::uint32_t ts = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop_.load()) {
        // Drains pending RTCP without waiting; reading stops at the first result that is not a
        // batch.
        while (true) {
          auto r = track->read_rtcp(std::chrono::milliseconds(0));
          if (!std::holds_alternative<rtc::RtcpBatch>(r)) break;
          for (auto& p : std::get<rtc::RtcpBatch>(r))
            if (rtc::rtp::is_keyframe_request(p)) {
              key_requests.fetch_add(1);
              source.request_key_frame();
            }
        }
        auto au = source.next();
        // An empty access unit sends nothing, yet the timestamp below still advances.
        if (!au.empty()) {
          auto payloads = rtc::testing::h264_payloads(au, 1100);
          for (std::size_t i = 0; i < payloads.size(); ++i)
            track->write_rtp(rtc::testing::rtp_packet(kSsrc, seq++, ts, i + 1 == payloads.size(), payloads[i]));
          frames_sent.fetch_add(1);
        }
        // Each frame adds 3000 ticks of the 90 kHz RTP video clock, which matches the 33 ms step
        // at about 30 frames a second.
        ts += 3000;
        next += std::chrono::milliseconds(33);
        // Sleeping until an absolute deadline keeps a slow pass from shifting the schedule,
        // because later passes sleep less.
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop_video() {
    stop_.store(true);
    if (video_.joinable()) video_.join();
  }

  static constexpr std::uint32_t kSsrc = 0x1234;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::LocalVideoTrack> track;
  std::vector<std::shared_ptr<rtc::DataChannel>> channels;  // ctrl, file, input
  std::string offer_sdp;
  // These are atomic because the sending thread writes them while the test reads them.
  std::atomic<int> key_requests{0};
  std::atomic<int> frames_sent{0};
  // Guards states, answered, viewer_ and held_; cv is notified on each state change and on the
  // answer.
  std::mutex mutex_;
  std::condition_variable cv;
  std::vector<rtc::PeerConnectionState> states;
  bool answered = false;

 private:
  std::shared_ptr<NativeSessionHandle> viewer_;
  std::vector<Json> held_;
  std::thread video_;
  std::atomic<bool> stop_{false};
};

}  // namespace molvex_viewer::testing

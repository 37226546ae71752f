#pragma once
// A host session driven end to end in one process: fake displays and capture, the real encoder
// (libx264) or a scripted one, recorded host callbacks, and our own answering peer connection as
// the viewer, relaying the offer, the answer and candidates the way the core and shell do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "host/session/host_session.hpp"
#include "input/testing/recording_injector.hpp"
#include "platform/capture/testing/fake_capture.hpp"
#include "platform/encoder/testing/fake_encoder.hpp"
#include "platform/webrtc/peer_connection.hpp"

namespace molvex_host::testing {

using namespace std::chrono_literals;
namespace rtc = molvex_platform::webrtc;

// Waits on a predicate under a mutex; every wait is bounded.
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  template <class P>
  bool wait(P pred, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, pred);
  }
  void notify() { cv.notify_all(); }
};

// What the session told the shell.
struct CallbackLog : Recorder {
  std::vector<Json> signals;
  std::vector<std::string> connected;
  std::vector<std::string> ends;
  std::vector<std::string> clipboard_sets;
  std::vector<std::string> files_saved;
  // What the local user was told could not be saved: why, and the path it would have had.
  std::vector<std::pair<molvex_core::FileSaveProblem, std::string>> files_not_saved;
  std::string clipboard_text;

  std::size_t end_count() {
    std::lock_guard lock(mutex);
    return ends.size();
  }
  std::vector<std::string> ends_copy() {
    std::lock_guard lock(mutex);
    return ends;
  }
};

// Reassembles the H.264 access units of an RTP stream (single NAL, STAP-A, FU-A) as Annex B.
struct DepacketizedFrame {
  std::vector<std::uint8_t> annexb;
  std::uint32_t timestamp = 0;
  std::size_t packets = 0;
  std::size_t largest_packet = 0;
  bool key = false;  // holds an IDR slice
};

class H264Depacketizer {
 public:
  // A complete frame once the packet with the marker arrived; packets of one frame must be in order.
  std::optional<DepacketizedFrame> push(const rtc::RtpPacketIn& packet);

 private:
  DepacketizedFrame current_;
  bool broken_ = false;
};

// libavcodec's H.264 decoder; counts the pictures it produced.
class Decoder {
 public:
  Decoder();
  ~Decoder();
  // Pictures decoded from this access unit (0 or 1 with our low-latency stream); the last one's
  // size and the luma at its centre.
  int decode(const std::vector<std::uint8_t>& annexb, int* width = nullptr, int* height = nullptr,
             int* centre_luma = nullptr);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Our own answering peer connection, as the native viewer has one.
class Viewer {
 public:
  // `flexfec`: accepts FlexFEC when the host offers it, and repairs lost packets with it.
  explicit Viewer(rtc::PacketHook hook = {}, bool flexfec = false);
  ~Viewer();

  // Host -> viewer signalling (called from the session's tasks: must not block).
  void on_host_signal(const Json& message);
  void attach(HostInboxSender* inbox) { inbox_ = inbox; }
  // Leave the answer unsent (a viewer that never answers).
  bool send_answer = true;
  // Rewrites the answer on its way.
  std::function<void(Json&)> answer_transit;

  std::shared_ptr<rtc::DataChannel> channel(const std::string& label, std::chrono::milliseconds limit = 20s);
  // The next text message on a channel whose "t" matches, skipping others (bounded).
  std::optional<Json> next_message(rtc::DataChannel& channel, const std::string& kind,
                                   std::chrono::milliseconds limit = 10s);
  bool send(rtc::DataChannel& channel, const Json& message);
  std::shared_ptr<rtc::RemoteVideoTrack> track(std::chrono::milliseconds limit = 20s);
  std::shared_ptr<rtc::PeerConnection> pc() { return pc_; }

  Recorder events;
  std::vector<rtc::PeerConnectionState> states;
  int candidates_sent = 0;  // under events.mutex: our candidates handed to the host's inbox
  std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;
  std::shared_ptr<rtc::RemoteVideoTrack> remote_track;
  std::string offer_sdp;

 private:
  void post(std::function<void()> fn);
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  HostInboxSender* inbox_ = nullptr;
};

// One RTCP PLI from the viewer for the host's media SSRC.
std::vector<std::uint8_t> pli_packet(std::uint32_t media_ssrc);

// A running host session against a Viewer.
class HostHarness {
 public:
  struct Options {
    std::string quality = "smooth";
    std::uint32_t width = 320, height = 240;
    bool real_encoder = true;
    rtc::PacketHook host_hook, viewer_hook;
    std::optional<std::string> flexfec = std::string("off");  // what the host offers
    bool viewer_flexfec = false;
    bool answer = true;
    std::function<void(rtc::PeerConnection&)> close_peer;
    bool manual_clock = false;
    int displays = 1;
    bool throw_on_connected = false;
    std::filesystem::path downloads;  // empty: "Downloads" in the system's temporary folder
    bool real_capture = false;        // this X server's monitors and X11 capture
    // Takes the host's signals instead of the built-in Viewer (another answerer, such as the native
    // viewer session); it must not block.
    std::function<void(const Json&)> signal_relay;
    // How long each write to the host clipboard takes (a desktop's clipboard owner is not instant).
    std::chrono::milliseconds clipboard_write_time{0};
  };
  explicit HostHarness(Options options);
  HostHarness() : HostHarness(Options{}) {}
  ~HostHarness();

  void start();
  // One NV12 picture of the fake screen (a grey ramp shifted by `phase`).
  bool push_frame(int phase = 0);
  // One picture of the fake screen painted by `paint` (NV12 at the capture's size).
  bool push_picture(const std::function<void(molvex_platform::capture::PixelBuffer&)>& paint);
  // Drops the inbox: the shell's way to stop the session.
  void stop_inbox() { inbox_.close(); }
  bool wait_done(std::chrono::milliseconds limit = 20s) { return task_.wait_for(limit); }
  // Joins the runtime: true when every task the session started has finished within `limit`.
  // Otherwise stops the runtime (so that the test ends instead of hanging) and returns false.
  bool drain_runtime(std::chrono::milliseconds limit = 20s);
  void advance_clock(std::chrono::milliseconds by) { clock_offset_ms_ += by.count(); }
  // The fake capture's stream in use (null before the first start).
  std::shared_ptr<molvex_platform::capture::FakeStreamState> current_stream();
  // The scripted encoder (real_encoder off); read its log only once the session has finished.
  std::shared_ptr<molvex_platform::encoder::FakeH264Backend> fake_encoder() {
    return std::dynamic_pointer_cast<molvex_platform::encoder::FakeH264Backend>(deps.encoder_backend);
  }

  Options options;
  CallbackLog log;
  Viewer viewer;
  HostInboxSender inbox_;
  HostSessionTask task_;
  molvex_platform::capture::FakeScreenCapture capture;
  std::shared_ptr<molvex_input::InjectorRecording> injected = std::make_shared<molvex_input::InjectorRecording>();
  HostDeps deps;
  HostSessionConfig config;

 private:
  boost::asio::thread_pool runtime_{2};
  std::shared_ptr<std::atomic<int>> closes_done_ = std::make_shared<std::atomic<int>>(0);
  bool drained_ = false;
  std::atomic<std::int64_t> clock_offset_ms_{0};
  std::chrono::steady_clock::time_point clock_base_ = std::chrono::steady_clock::now();
  std::mutex capture_mutex_;
};

}  // namespace molvex_host::testing

#pragma once
// Our host session against the viewer page in headless Chromium (another network namespace), the
// signals relayed by the test as the core would. viewer_peer.js drives the page; the session
// streams a fake 640 x 480 screen. Used by the tests in this folder.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "host/host_session.hpp"
#include "input/testing/recording_injector.hpp"
#include "media/capture_source.hpp"
#include "platform/capture/testing/fake_capture.hpp"
#include "tests/platform/webrtc/interop/chromium_process.hpp"

namespace molvex_host::testing {

using namespace std::chrono_literals;
using molvex_platform::webrtc::testing::ChromiumProcess;

class HostPageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* peer = std::getenv("MOLVEX_TEST_VIEWER_PEER");
    if (std::getenv("MOLVEX_TEST_NETNS_B") == nullptr || peer == nullptr) {
      GTEST_SKIP() << "run under tests/platform/webrtc/interop/with-namespaces with MOLVEX_TEST_VIEWER_PEER";
    }
    // The process helper starts whatever script this names: here the viewer page's driver.
    setenv("MOLVEX_TEST_CHROMIUM_PEER", peer, 1);
    downloads_ = std::filesystem::temp_directory_path() / ("molvex-page-downloads-" + std::to_string(::getpid()));
    std::filesystem::create_directories(downloads_);
    relay_thread_ = std::thread([this] { relay_.run(); });
    chromium_ = std::make_unique<ChromiumProcess>([this](const nlohmann::json& m) { on_chromium(m); });
    ASSERT_TRUE(chromium_->started());
    ASSERT_TRUE(chromium_->wait_ready(90s)) << chromium_->last_error();
  }
  void TearDown() override {
    if (!downloads_.empty()) std::filesystem::remove_all(downloads_);
    inbox_.close();
    if (task_.state()) task_.wait_for(20s);
    chromium_.reset();
    work_.reset();
    relay_.stop();
    if (relay_thread_.joinable()) relay_thread_.join();
    runtime_.join();
  }

  void on_chromium(const nlohmann::json& m) {
    if (m.value("event", "") != "candidate" || !m["candidate"].is_object()) return;
    Json candidate = Json::parse(m["candidate"].dump());
    boost::asio::post(relay_, [this, candidate] { inbox_.send(Json{{"kind", "ice"}, {"candidate", candidate}}); });
  }

  // The session's signals go to the page from the relay thread: callbacks must not block.
  void on_signal(Json message) {
    boost::asio::post(relay_, [this, message] {
      if (message.value("kind", "") == "offer") {
        auto answer = chromium_->command({{"cmd", "answer"}, {"sdp", message["sdp"].get<std::string>()}});
        if (answer && answer->is_string()) inbox_.send(Json{{"kind", "answer"}, {"sdp", answer->get<std::string>()}});
      } else if (message.value("kind", "") == "ice") {
        chromium_->command({{"cmd", "candidate"}, {"candidate", nlohmann::json::parse(message["candidate"].dump())}});
      }
    });
  }

  void start() {
    capture_.displays = std::vector<molvex_platform::capture::ShareableDisplay>{{1, 0, 0, 640, 480}};
    molvex_media::DisplayInfo display;
    display.id = "1";
    display.name = "Screen";
    display.width = 640;
    display.height = 480;
    display.pixel_width = 640;
    display.pixel_height = 480;
    display.primary = true;
    HostDeps deps;
    deps.list_displays = [display] { return std::vector<molvex_media::DisplayInfo>{display}; };
    deps.start_capture = [this](const molvex_media::DisplayInfo& d, std::uint32_t w, std::uint32_t fps,
                                molvex_media::FrameSink sink) {
      std::lock_guard lock(capture_mutex_);
      return molvex_media::start_capture(d, w, fps, std::move(sink), capture_);
    };
    deps.local_addresses = {std::getenv("MOLVEX_TEST_ADDR_A")};
    deps.flexfec_setting = "off";
    // The recording's own list is filled on the input worker; the test reads this locked copy.
    auto recording = std::make_shared<molvex_input::InjectorRecording>();
    recording->before_call = [this](const std::string& call) {
      std::lock_guard lock(mutex_);
      injected_.push_back(call);
    };
    if (!real_input_) deps.make_injector = molvex_input::recording_injector_factory(recording);
    HostSessionConfig config;
    config.conn_id = "c0ffee00-0000-4000-8000-00000000c4c4";
    config.controller_id = "123456789";
    config.controller_platform = "linux";
    config.quality = "smooth";
    config.host_platform = "linux";
    HostCallbacks callbacks;
    callbacks.send_signal = [this](const std::string&, Json m) { on_signal(std::move(m)); };
    callbacks.on_connected = [this](const std::string&) {
      std::lock_guard lock(mutex_);
      connected_ = true;
      cv_.notify_all();
    };
    callbacks.on_end = [this](const std::string&, const std::string& reason) {
      std::lock_guard lock(mutex_);
      ends_.push_back(reason);
      cv_.notify_all();
    };
    callbacks.clipboard_get = [this] {
      std::lock_guard lock(mutex_);
      return host_clip_;
    };
    callbacks.clipboard_set = [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      host_clip_set_.push_back(text);
    };
    callbacks.downloads_dir = [this] { return downloads_; };
    auto [sender, inbox] = make_host_inbox();
    inbox_ = std::move(sender);
    task_ = host_session_run(runtime_.get_executor(), config, callbacks, std::move(inbox), deps);
  }

  bool push_frame(int phase) {
    std::shared_ptr<molvex_platform::capture::FakeStreamState> stream;
    {
      std::lock_guard lock(capture_mutex_);
      stream = capture_.last;
    }
    if (!stream) return false;
    std::uint32_t w, h;
    {
      std::lock_guard lock(stream->mutex);
      w = stream->config.width;
      h = stream->config.height;
    }
    auto buffer = std::make_shared<molvex_platform::capture::PixelBuffer>(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) buffer->y()[y * buffer->stride() + x] = static_cast<std::uint8_t>(16 + (x + phase) % 200);
    for (std::uint32_t y = 0; y < h / 2; ++y)
      for (std::uint32_t x = 0; x < w; ++x) buffer->uv()[y * buffer->stride() + x] = 128;
    return stream->push(buffer);
  }

  // Waits until the session reports connected; fails with the end reason when it ended first.
  ::testing::AssertionResult wait_connected(std::chrono::seconds wait) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, wait, [&] { return connected_ || !ends_.empty(); });
    if (connected_) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not connected: " << (ends_.empty() ? "timed out" : ends_.front());
  }

  // Streams a frame every 33 ms and reads the page's status every half second until `done` holds
  // for it or `wait` has passed; gives the last status read.
  nlohmann::json play_until(std::chrono::seconds wait, const std::function<bool(const nlohmann::json&)>& done) {
    nlohmann::json status;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
      push_frame(i);
      std::this_thread::sleep_for(33ms);
      if (i % 15 != 14) continue;
      auto s = chromium_->command({{"cmd", "status"}});
      if (!s || !s->is_object()) continue;
      status = *s;
      if (done(status)) break;
    }
    return status;
  }

  // Hangs up as the user would: the session ends once, for that reason.
  void hang_up() {
    inbox_.send(Json{{"kind", "hangup"}, {"reason", "user"}});
    ASSERT_TRUE(task_.wait_for(20s));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(ends_, std::vector<std::string>{"user"});
  }

  bool injected(const std::string& call) {
    std::lock_guard lock(mutex_);
    return std::find(injected_.begin(), injected_.end(), call) != injected_.end();
  }

  // Set before start(): input goes to the desktop's own injector (XTest on $DISPLAY) instead of
  // the recording.
  bool real_input_ = false;
  std::unique_ptr<ChromiumProcess> chromium_;
  boost::asio::io_context relay_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{relay_.get_executor()};
  std::thread relay_thread_;
  boost::asio::thread_pool runtime_{2};
  molvex_platform::capture::FakeScreenCapture capture_;
  std::mutex capture_mutex_;
  HostInboxSender inbox_;
  HostSessionTask task_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool connected_ = false;
  std::vector<std::string> ends_;
  std::vector<std::string> injected_;
  std::string host_clip_ = "会话前的剪贴板";  // what the host held before: never pushed
  std::vector<std::string> host_clip_set_;
  std::filesystem::path downloads_;
};

}  // namespace molvex_host::testing

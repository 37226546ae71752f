// A host session answered by headless Chromium in another network namespace: Chromium answers the
// offer, opens ctrl (the session reports connected), a ping from the page comes back as a pong with
// the same stamp, and Chromium decodes the screen the session streams.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "host/host_session.hpp"
#include "media/capture_source.hpp"
#include "platform/capture/testing/fake_capture.hpp"
#include "tests/platform/webrtc/interop/chromium_process.hpp"

namespace molvex_host {
namespace {

using namespace std::chrono_literals;
using molvex_platform::webrtc::testing::ChromiumProcess;

class HostChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("MOLVEX_TEST_NETNS_B") == nullptr) GTEST_SKIP() << "run under interop/with-namespaces";
    relay_thread_ = std::thread([this] { relay_.run(); });
    chromium_ = std::make_unique<ChromiumProcess>([this](const nlohmann::json& m) { on_chromium(m); });
    ASSERT_TRUE(chromium_->started());
    ASSERT_TRUE(chromium_->wait_ready(60s)) << chromium_->last_error();
  }
  void TearDown() override {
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

  // The session's signals go to Chromium from the relay thread: callbacks must not block.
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
    callbacks.clipboard_get = [] { return std::string(); };
    callbacks.clipboard_set = [](const std::string&) {};
    callbacks.downloads_dir = [] { return std::filesystem::temp_directory_path(); };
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
};

TEST_F(HostChromium, ChromiumAnswersOpensCtrlRoundTripsAPingAndDecodesTheScreen) {
  start();
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, 30s, [&] { return connected_ || !ends_.empty(); }));
    ASSERT_TRUE(connected_) << (ends_.empty() ? "" : ends_.front());
  }
  auto pong = chromium_->command({{"cmd", "request"}, {"label", "ctrl"}, {"text", R"({"t":"ping","ts":424242})"},
                                  {"expect", R"("t":"pong")"}});
  ASSERT_TRUE(pong && pong->is_string()) << chromium_->last_error();
  EXPECT_EQ(pong->get<std::string>(), R"({"t":"pong","ts":424242})");

  nlohmann::json inbound;
  for (int i = 0; i < 600; ++i) {  // 20 s at most
    push_frame(i);
    std::this_thread::sleep_for(33ms);
    if (i % 15 != 14) continue;
    auto v = chromium_->command({{"cmd", "stats"}});
    if (!v || !v->is_string()) continue;
    auto stats = nlohmann::json::parse(v->get<std::string>(), nullptr, false);
    if (!stats.is_discarded() && stats["inbound"].is_object()) inbound = stats["inbound"];
    if (inbound.is_object() && inbound.value("framesDecoded", 0) >= 30) break;
  }
  ASSERT_TRUE(inbound.is_object());
  EXPECT_GE(inbound.value("framesDecoded", 0), 30);
  EXPECT_EQ(inbound.value("mimeType", ""), "video/H264");
  inbox_.send(Json{{"kind", "hangup"}, {"reason", "user"}});
  ASSERT_TRUE(task_.wait_for(20s));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(ends_, std::vector<std::string>{"user"});
}

}  // namespace
}  // namespace molvex_host

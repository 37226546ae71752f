// Our host session streaming to the viewer page in headless Chromium (another network namespace),
// the signals relayed by this test as the core would: the page answers the session's offer, ctrl
// opens (the session reports connected), the page reaches streaming and decodes frames, its pings
// come back as pongs (the round-trip time shows), clipboard texts cross both ways, and a key typed
// on the page reaches the host's injector, and a file chosen on the page lands intact in the
// session's Downloads folder.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <unistd.h>

#include <filesystem>
#include <regex>

#include "host/host_session.hpp"
#include "input/testing/recording_injector.hpp"
#include "media/capture_source.hpp"
#include "platform/capture/testing/fake_capture.hpp"
#include "tests/platform/webrtc/interop/chromium_process.hpp"

namespace molvex_host {
namespace {

using namespace std::chrono_literals;
using molvex_platform::webrtc::testing::ChromiumProcess;

class HostToViewerPage : public ::testing::Test {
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
    deps.make_injector = molvex_input::recording_injector_factory(recording);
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

  bool injected(const std::string& call) {
    std::lock_guard lock(mutex_);
    return std::find(injected_.begin(), injected_.end(), call) != injected_.end();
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
  std::vector<std::string> injected_;
  std::string host_clip_ = "会话前的剪贴板";  // what the host held before: never pushed
  std::vector<std::string> host_clip_set_;
  std::filesystem::path downloads_;
};

TEST_F(HostToViewerPage, ThePagePlaysTheHostsScreenAndTalksOnCtrl) {
  start();
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return connected_ || !ends_.empty(); }));
    ASSERT_TRUE(connected_) << (ends_.empty() ? "" : ends_.front());
  }
  // Frames until the page streams with decoded frames and a round-trip time from its pings.
  nlohmann::json status;
  const std::regex rtt("^\\d+ ms$");
  for (int i = 0; i < 900; ++i) {  // 30 s at most
    push_frame(i);
    std::this_thread::sleep_for(33ms);
    if (i % 15 != 14) continue;
    auto s = chromium_->command({{"cmd", "status"}});
    if (!s || !s->is_object()) continue;
    status = *s;
    if (status.value("phase", "") == "state-streaming" && status.value("frames", 0) >= 10 &&
        std::regex_match(status.value("rtt", ""), rtt) && status.value("path", "") == "直连") {
      break;
    }
  }
  EXPECT_EQ(status.value("phase", ""), "state-streaming") << status.dump();
  EXPECT_GE(status.value("frames", 0), 10) << status.dump();
  EXPECT_TRUE(std::regex_match(status.value("rtt", ""), rtt)) << status.dump();
  EXPECT_EQ(status.value("path", ""), "直连") << status.dump();
  EXPECT_EQ(status["pageErrors"], nlohmann::json::array()) << status.dump();

  // Clipboard both ways: a text copied on the host (seen at its next poll) reaches the page's
  // pasteboard; a text copied on the viewer side goes over when the page regains focus.
  {
    std::lock_guard lock(mutex_);
    host_clip_ = "被控端复制的文字";
  }
  for (int i = 0; i < 200; ++i) {  // 10 s at most
    auto s = chromium_->command({{"cmd", "status"}});
    if (s && s->is_object() && !(*s)["clipWrites"].empty()) {
      status = *s;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status["clipWrites"], nlohmann::json::array({"被控端复制的文字"})) << status.dump();
  ASSERT_TRUE(chromium_->command({{"cmd", "copy"}, {"text", "控制端复制的文字"}}));
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mutex_);
      if (!host_clip_set_.empty()) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(host_clip_set_, std::vector<std::string>{"控制端复制的文字"});
  }

  // A key typed on the page reaches the host's injector.
  ASSERT_TRUE(chromium_->command({{"cmd", "key"}, {"code", "KeyA"}}));
  for (int i = 0; i < 200 && !injected("key KeyA up"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(injected("key KeyA down"));
  EXPECT_TRUE(injected("key KeyA up"));

  // A file chosen on the page goes through the page's file sender into the session's Downloads,
  // intact; the page shows where the host saved it.
  const int size = 4 * 1024 * 1024 + 777;
  auto sent = chromium_->command({{"cmd", "send_file"}, {"name", "页面发送.bin"}, {"size", size}});
  ASSERT_TRUE(sent && sent->is_string()) << chromium_->last_error();
  const std::string saved = (downloads_ / "页面发送.bin").string();
  std::string got;
  for (int i = 0; i < 600 && got != sent->get<std::string>(); ++i) {  // 60 s at most
    auto hash = chromium_->command({{"cmd", "sha256"}, {"path", saved}});
    if (hash && hash->is_string()) got = hash->get<std::string>();
    if (got != sent->get<std::string>()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(got, sent->get<std::string>()) << "the file in the host's Downloads";
  nlohmann::json rows;
  for (int i = 0; i < 100; ++i) {
    auto r = chromium_->command({{"cmd", "transfers"}});
    if (r && r->is_array() && !r->empty() && (*r)[0].get<std::string>().rfind("已保存到对方", 0) == 0) {
      rows = *r;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(rows, nlohmann::json::array({"已保存到对方：" + saved}));

  inbox_.send(Json{{"kind", "hangup"}, {"reason", "user"}});
  ASSERT_TRUE(task_.wait_for(20s));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(ends_, std::vector<std::string>{"user"});
}

}  // namespace
}  // namespace molvex_host

// Our host session streaming to the viewer page in headless Chromium (another network namespace),
// the signals relayed by this test as the core would: the page answers the session's offer, ctrl
// opens (the session reports connected), the page reaches streaming and decodes frames, its pings
// come back as pongs (the round-trip time shows), clipboard texts cross both ways, and a key typed
// on the page reaches the host's injector, and a file chosen on the page lands intact in the
// session's Downloads folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>

#include "input/testing/recording_injector.hpp"
#include "tests/host/interop/chromium_host_rig.hpp"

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
    rig_ = std::make_unique<testing::ChromiumHostRig>(std::vector<testing::ChromiumScreen>{{640, 480}}, 90s);
    ASSERT_TRUE(rig_->ready()) << rig_->chromium().last_error();
  }
  void TearDown() override {
    rig_.reset();
    if (!downloads_.empty()) std::filesystem::remove_all(downloads_);
  }

  void start() {
    // The recording's own list is filled on the input worker; the test reads this locked copy.
    auto recording = std::make_shared<molvex_input::InjectorRecording>();
    recording->before_call = [this](const std::string& call) {
      std::lock_guard lock(mutex_);
      injected_.push_back(call);
    };
    rig_->deps.make_injector = molvex_input::recording_injector_factory(recording);
    rig_->callbacks.clipboard_get = [this] {
      std::lock_guard lock(mutex_);
      return host_clip_;
    };
    rig_->callbacks.clipboard_set = [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      host_clip_set_.push_back(text);
    };
    rig_->callbacks.downloads_dir = [this] { return downloads_; };
    rig_->start();
  }

  bool injected(const std::string& call) {
    std::lock_guard lock(mutex_);
    return std::find(injected_.begin(), injected_.end(), call) != injected_.end();
  }

  std::unique_ptr<testing::ChromiumHostRig> rig_;
  std::mutex mutex_;
  std::vector<std::string> injected_;
  std::string host_clip_ = "会话前的剪贴板";  // what the host held before: never pushed
  std::vector<std::string> host_clip_set_;
  std::filesystem::path downloads_;
};

TEST_F(HostToViewerPage, ThePagePlaysTheHostsScreenAndTalksOnCtrl) {
  start();
  auto failure = rig_->wait_connected(60s);
  ASSERT_FALSE(failure) << *failure;
  // Frames until the page streams with decoded frames and a round-trip time from its pings.
  nlohmann::json status;
  const std::regex rtt("^\\d+ ms$");
  for (int i = 0; i < 900; ++i) {  // 30 s at most
    rig_->push_frame(i);
    std::this_thread::sleep_for(33ms);
    if (i % 15 != 14) continue;
    auto s = rig_->chromium().command({{"cmd", "status"}});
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
    auto s = rig_->chromium().command({{"cmd", "status"}});
    if (s && s->is_object() && !(*s)["clipWrites"].empty()) {
      status = *s;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status["clipWrites"], nlohmann::json::array({"被控端复制的文字"})) << status.dump();
  ASSERT_TRUE(rig_->chromium().command({{"cmd", "copy"}, {"text", "控制端复制的文字"}}));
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
  ASSERT_TRUE(rig_->chromium().command({{"cmd", "key"}, {"code", "KeyA"}}));
  for (int i = 0; i < 200 && !injected("key KeyA up"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(injected("key KeyA down"));
  EXPECT_TRUE(injected("key KeyA up"));

  // A file chosen on the page goes through the page's file sender into the session's Downloads,
  // intact; the page shows where the host saved it.
  const int size = 4 * 1024 * 1024 + 777;
  auto sent = rig_->chromium().command({{"cmd", "send_file"}, {"name", "页面发送.bin"}, {"size", size}});
  ASSERT_TRUE(sent && sent->is_string()) << rig_->chromium().last_error();
  const std::string saved = (downloads_ / "页面发送.bin").string();
  std::string got;
  for (int i = 0; i < 600 && got != sent->get<std::string>(); ++i) {  // 60 s at most
    auto hash = rig_->chromium().command({{"cmd", "sha256"}, {"path", saved}});
    if (hash && hash->is_string()) got = hash->get<std::string>();
    if (got != sent->get<std::string>()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(got, sent->get<std::string>()) << "the file in the host's Downloads";
  nlohmann::json rows;
  for (int i = 0; i < 100; ++i) {
    auto r = rig_->chromium().command({{"cmd", "transfers"}});
    if (r && r->is_array() && !r->empty() && (*r)[0].get<std::string>().rfind("已保存到对方", 0) == 0) {
      rows = *r;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(rows, nlohmann::json::array({"已保存到对方：" + saved}));

  rig_->send(Json{{"kind", "hangup"}, {"reason", "user"}});
  ASSERT_TRUE(rig_->wait_done(20s));
  EXPECT_EQ(rig_->ends(), std::vector<std::string>{"user"});
}

}  // namespace
}  // namespace molvex_host

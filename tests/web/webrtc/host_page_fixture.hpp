#pragma once
// Our host session against the viewer page in headless Chromium (another network namespace), the
// signals relayed by the test as the core would (the host tests' Chromium rig). viewer_peer.js
// drives the page; the session streams a fake 640 x 480 screen. Used by the tests in this folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "input/testing/recording_injector.hpp"
#include "tests/host/interop/chromium_host_rig.hpp"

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
    rig_ = std::make_unique<ChromiumHostRig>(std::vector<ChromiumScreen>{{640, 480}}, 90s);
    chromium_ = &rig_->chromium();
    ASSERT_TRUE(rig_->ready()) << chromium_->last_error();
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
    if (!real_input_) rig_->deps.make_injector = molvex_input::recording_injector_factory(recording);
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

  bool push_frame(int phase) { return rig_->push_frame(phase); }

  // Waits until the session reports connected; fails with the end reason when it ended first.
  ::testing::AssertionResult wait_connected(std::chrono::seconds wait) {
    auto failure = rig_->wait_connected(wait);
    if (!failure) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not connected: " << *failure;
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
    rig_->send(Json{{"kind", "hangup"}, {"reason", "user"}});
    ASSERT_TRUE(rig_->wait_done(20s));
    EXPECT_EQ(rig_->ends(), std::vector<std::string>{"user"});
  }

  bool injected(const std::string& call) {
    std::lock_guard lock(mutex_);
    return std::find(injected_.begin(), injected_.end(), call) != injected_.end();
  }

  // Set before start(): input goes to the desktop's own injector (XTest on $DISPLAY) instead of
  // the recording.
  bool real_input_ = false;
  std::unique_ptr<ChromiumHostRig> rig_;
  ChromiumProcess* chromium_ = nullptr;  // the rig's
  std::mutex mutex_;
  std::vector<std::string> injected_;
  std::string host_clip_ = "会话前的剪贴板";  // what the host held before: never pushed
  std::vector<std::string> host_clip_set_;
  std::filesystem::path downloads_;
};

}  // namespace molvex_host::testing

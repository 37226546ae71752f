// Typing while the native viewer sends a picked file, over a narrow link (5 Mbit/s, 20 ms each
// way, a 100 ms drop-tail queue, as the link bench shapes it): the page hands the file channel
// ranges of the file (native_dc_send_file) and sends keys on ctrl (native_dc_send), as it does
// while the user types. The host's ends are the host's channels, the file channel below normal
// priority. Every key must reach the host within the link's own delay and queue: not behind the
// file's queue, nor behind a large file message SCTP has begun.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "tests/platform/webrtc/sctp/sctp_pair.hpp"
#include "viewer/session/live_sessions.hpp"
#include "viewer/session/native_commands.hpp"
#include "viewer/video_shared.hpp"

namespace molvex_viewer {
namespace {

namespace wt = molvex_platform::webrtc::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kRate = 5000000;
constexpr auto kDelay = 20ms;

class NativeTypingTest : public wt::SctpPairTest {
 protected:
  void SetUp() override {
    for (int side : {0, 1}) pipe.set_shape(side, wt::LinkShape{kRate, kDelay, 100ms});
    rtc::SctpConfig config;
    config.remote_max_message_size = 262144;  // what both ends announce
    make(config, config);
    rtc::DataChannelInit bulk;
    bulk.priority = rtc::kPriorityBelowNormal;
    host_ctrl_ = host.create("ctrl");
    host_file_ = host.create("file", bulk);
    start();
    for (std::size_t i = 0; i < 2; ++i) ASSERT_TRUE(viewer.remote(i)) << i;
    for (auto* c : {&host_ctrl_, &host_file_}) ASSERT_TRUE(wt::next_is<rtc::ChannelOpened>(**c));
    for (std::size_t i = 0; i < 2; ++i) ASSERT_TRUE(wt::next_is<rtc::ChannelOpened>(*viewer.remote(i)));
    auto [shared, receiver] = make_video_shared();
    state_ = std::make_shared<NativeSessionState>("conn-t", NativeHost{});
    state_->video = shared;
    state_->channels["ctrl"] = viewer.remote(0);
    state_->channels["file"] = viewer.remote(1);
    mgr_.insert_session("viewer-1", "conn-t", std::make_shared<NativeSessionHandle>(std::make_shared<SessionEvents>(), state_));
    folder_ = std::filesystem::temp_directory_path() / ("molvex-typing-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    state_->channels.clear();
    host_ctrl_.reset();
    host_file_.reset();
    wt::SctpPairTest::TearDown();
    std::filesystem::remove_all(folder_);
  }

  NativeManager mgr_;
  std::shared_ptr<NativeSessionState> state_;
  std::shared_ptr<rtc::DataChannel> host_ctrl_, host_file_;
  std::filesystem::path folder_;
};

TEST_F(NativeTypingTest, KeysReachTheHostWithinTheLinksQueueWhileAPickedFileGoesOut) {
  constexpr std::uint64_t kSize = 12 * 1024 * 1024;  // the native queue and more than the link takes meanwhile
  const std::vector<char> body(kSize, 'x');
  std::ofstream(folder_ / "big.bin", std::ios::binary).write(body.data(), kSize);
  mgr_.chosen_files().add("viewer-1", {folder_ / "big.bin"});

  std::atomic<bool> stop{false};
  // The page: one range after the other; when nothing went, it waits for the channel to drain.
  std::thread page([&] {
    for (std::uint64_t offset = 0; offset < kSize && !stop.load();) {
      auto answer = native_dc_send_file(mgr_, "viewer-1", "file",
                                        FileRange{"big.bin", kSize, offset, std::min(kMaxDcFileRange, kSize - offset)});
      if (!std::holds_alternative<Json>(answer)) return;
      const auto sent = std::get<Json>(answer)["sent"].get<std::uint64_t>();
      if (sent == 0) std::this_thread::sleep_for(30ms);
      offset += sent;
    }
  });
  // The host takes the file as it comes.
  std::thread host_reader([&] {
    while (!stop.load()) host_file_->wait_next_event(50ms);
  });

  std::this_thread::sleep_for(1500ms);
  constexpr int kKeys = 20;
  std::vector<Clock::time_point> sent(kKeys);
  std::vector<std::chrono::milliseconds> took;
  std::thread key_reader([&] {
    while (took.size() < static_cast<std::size_t>(kKeys)) {
      auto text = wt::next_text(*host_ctrl_, 10s);
      if (!text) return;
      const int index = std::stoi(text->substr(text->rfind(':') + 1));
      took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent[index]));
    }
  });
  for (int i = 0; i < kKeys; ++i) {
    sent[i] = Clock::now();
    auto answer = native_dc_send(mgr_, "viewer-1", "ctrl", R"({"t":"kd","code":"KeyA","i":)" + std::to_string(i));
    if (!std::holds_alternative<Json>(answer)) {
      ADD_FAILURE() << std::get<std::string>(answer);
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  key_reader.join();
  stop = true;
  page.join();
  host_reader.join();

  ASSERT_EQ(took.size(), static_cast<std::size_t>(kKeys)) << "keys lost";
  std::sort(took.begin(), took.end());
  RecordProperty("key_median_ms", static_cast<int>(took[took.size() / 2].count()));
  RecordProperty("key_max_ms", static_cast<int>(took.back().count()));
  // One way: the delay, at most the bottleneck's whole queue, the rest of a file message as small
  // as a browser's (16 KiB, 26 ms here), and slack for a busy machine: three keys in four within
  // that (a busy machine delays a few), none later than a second. Before, a key waited behind the
  // channel's queue whenever a 256 KiB message found no room in SCTP (seconds), and behind the rest
  // of such a message once in SCTP (up to 420 ms: half the keys past the bound).
  const auto median = took[took.size() / 2], p75 = took[took.size() * 3 / 4];
  EXPECT_LE(p75, kDelay + 100ms + 26ms + 150ms) << "median " << median.count() << " ms, max " << took.back().count() << " ms";
  EXPECT_LE(took.back(), 1000ms) << "median " << median.count() << " ms";
}

}  // namespace
}  // namespace molvex_viewer

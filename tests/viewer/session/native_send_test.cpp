// native_dc_send_bin over a real SCTP association (two ends joined in memory): a body larger than
// the peer's message limit is cut into messages the peer takes, in order, and the answer comes
// once SCTP has taken the queue down to the page's low mark.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/platform/webrtc/sctp/sctp_pair.hpp"
#include "viewer/session/live_sessions.hpp"
#include "viewer/session/native_commands.hpp"
#include "viewer/video_shared.hpp"

namespace molvex_viewer {
namespace {

namespace wt = molvex_platform::webrtc::testing;

class NativeSendTest : public wt::SctpPairTest {
 protected:
  void SetUp() override {
    rtc::SctpConfig viewer_config;
    viewer_config.remote_max_message_size = 262144;  // what the host announces
    make({}, viewer_config);
    file_ = viewer.create("file");
    start();
    remote_ = host.remote(0);
    ASSERT_TRUE(remote_);
    ASSERT_TRUE(wt::next_is<rtc::ChannelOpened>(*file_));
    ASSERT_TRUE(wt::next_is<rtc::ChannelOpened>(*remote_));
    auto [shared, receiver] = make_video_shared();
    state_ = std::make_shared<NativeSessionState>("conn-s", NativeHost{});
    state_->video = shared;
    state_->channels["file"] = file_;
    mgr_.insert_session("viewer-1", "conn-s", std::make_shared<NativeSessionHandle>(std::make_shared<SessionEvents>(), state_));
  }
  void TearDown() override {
    state_->channels.clear();
    file_.reset();
    remote_.reset();
    wt::SctpPairTest::TearDown();
  }

  NativeManager mgr_;
  std::shared_ptr<NativeSessionState> state_;
  std::shared_ptr<rtc::DataChannel> file_;
  std::shared_ptr<rtc::DataChannel> remote_;
};

TEST_F(NativeSendTest, ALargeBodyArrivesWholeInMessagesThePeerTakes) {
  // Sizes around the cut, and one body of the largest size a page request may carry.
  for (std::size_t size : {std::size_t{1}, kDcBinaryPiece, kDcBinaryPiece + 1, std::size_t{600 * 1024 + 5}, kMaxDcBinary}) {
    SCOPED_TRACE(size);
    auto body = wt::pattern(size, static_cast<unsigned>(size));
    // The host reads as it would, while the command runs.
    std::vector<std::byte> got;
    bool oversized = false, other = false;
    std::thread reader([&] {
      while (got.size() < size) {
        auto event = wt::next(*remote_);
        if (!event || !std::holds_alternative<rtc::BinaryMessage>(*event)) {
          other = true;
          return;
        }
        const auto& data = std::get<rtc::BinaryMessage>(*event).data;
        oversized = oversized || data.size() > kDcBinaryPiece;
        got.insert(got.end(), data.begin(), data.end());
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = native_dc_send_bin(mgr_, "viewer-1",
                                     std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), size),
                                     std::string("file"));
    const auto waited = std::chrono::steady_clock::now() - t0;
    reader.join();
    ASSERT_TRUE(std::holds_alternative<Json>(answer)) << std::get<std::string>(answer);
    // Answered once SCTP took the queue down to the low mark, or after the bounded wait.
    EXPECT_TRUE(std::get<Json>(answer).get<std::size_t>() <= kDcDrainTo || waited >= kDcDrainWait)
        << std::get<Json>(answer);
    EXPECT_FALSE(other);
    EXPECT_FALSE(oversized);
    EXPECT_TRUE(got == body);
  }
}

}  // namespace
}  // namespace molvex_viewer

// A peer that breaks the rules: the host must refuse or drop what it sends, keep working and never
// crash.
#include "platform/webrtc/sctp/testing/sctp_test_access.hpp"

#include <gtest/gtest.h>

#include "platform/webrtc/sctp/dcep.hpp"
#include "tests/platform/webrtc/sctp/sctp_pair.hpp"

namespace molvex_platform::webrtc::testing {
namespace {

class HostilePeerTest : public SctpPairTest {
 protected:
  void SetUp() override {
    make();
    ctrl_ = host.create("ctrl");
    start();
    remote_ctrl_ = viewer.remote(0);
    ASSERT_TRUE(remote_ctrl_);
    ASSERT_TRUE(next_is<ChannelOpened>(*ctrl_));
    ASSERT_TRUE(next_is<ChannelOpened>(*remote_ctrl_));
  }
  void inject(std::uint16_t stream, std::uint32_t ppid, std::vector<std::byte> payload) {
    SctpTestAccess::send_raw(*viewer.association, stream, ppid, std::move(payload));
  }
  std::vector<std::byte> open_for(const std::string& label) { return write_dcep(dcep_open_for(label, {})); }

  std::shared_ptr<DataChannel> ctrl_;
  std::shared_ptr<DataChannel> remote_ctrl_;
};

TEST_F(HostilePeerTest, AnOpenForAStreamInUseIsRefused) {
  inject(*ctrl_->stream_id(), kPpidDcep, open_for("impostor"));
  inject(8, kPpidDcep, open_for("fresh"));  // proves the injection path announces real opens
  auto fresh = host.remote(0);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->label(), "fresh");
  ASSERT_FALSE(remote_ctrl_->send_text("ctrl unchanged"));
  EXPECT_EQ(next_text(*ctrl_), "ctrl unchanged");
  std::lock_guard lock(host.mutex);
  EXPECT_EQ(host.remote_channels.size(), 1u);
}

TEST_F(HostilePeerTest, MalformedDcepMessagesAreDropped) {
  const std::vector<std::vector<std::byte>> bad = {
      {std::byte{0x03}},                                        // OPEN with nothing after the type
      {std::byte{0x09}, std::byte{0x00}},                       // no such message type
      {std::byte{0x03}, std::byte{0x44}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0},
       std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}},  // no such channel type
  };
  std::uint16_t stream = 10;
  for (const auto& wire : bad) inject(stream += 2, kPpidDcep, wire);
  inject(*ctrl_->stream_id(), kPpidDcep, {std::byte{0x02}, std::byte{0x02}});  // ACK with junk after it
  inject(40, kPpidDcep, open_for("valid"));
  auto valid = host.remote(0);
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->label(), "valid");
  ASSERT_FALSE(remote_ctrl_->send_text("alive"));
  EXPECT_EQ(next_text(*ctrl_), "alive");
  std::lock_guard lock(host.mutex);
  EXPECT_EQ(host.remote_channels.size(), 1u);
}

TEST_F(HostilePeerTest, OversizedUnknownAndStraySendsAreDroppedWhole) {
  std::uint16_t id = *ctrl_->stream_id();
  inject(id, kPpidBinary, std::vector<std::byte>(262145, std::byte{0x5a}));  // past a=max-message-size
  inject(id, 99, {std::byte{1}});                                            // no such PPID
  inject(20, kPpidString, {std::byte{'x'}});                                  // no channel on stream 20
  inject(id, kPpidBinary, std::vector<std::byte>(262144, std::byte{0x33}));  // exactly the limit
  auto event = next(*ctrl_);
  ASSERT_TRUE(event && std::holds_alternative<BinaryMessage>(*event)) << (event ? event->index() : 99);
  EXPECT_EQ(std::get<BinaryMessage>(*event).data.size(), 262144u);
  ASSERT_FALSE(remote_ctrl_->send_text("next"));
  EXPECT_EQ(next_text(*ctrl_), "next");
}

}  // namespace
}  // namespace molvex_platform::webrtc::testing

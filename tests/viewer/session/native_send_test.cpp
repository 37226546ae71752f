// native_dc_send_bin and native_dc_send_file over a real SCTP association (two ends joined in
// memory): a body larger than the peer's message limit is cut into messages the peer takes, in
// order, and the answer comes once SCTP has taken the queue down to the page's low mark; a file the
// user picked in the window goes out by ranges, and only such a file.
#include <gtest/gtest.h>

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

// Reads binary messages from the host's end until `size` bytes came; false on anything else.
bool read_bytes(rtc::DataChannel& remote, std::size_t size, std::vector<std::byte>& got) {
  while (got.size() < size) {
    auto event = wt::next(remote);
    if (!event || !std::holds_alternative<rtc::BinaryMessage>(*event)) return false;
    const auto& data = std::get<rtc::BinaryMessage>(*event).data;
    if (data.size() > kDcBinaryPiece) return false;
    got.insert(got.end(), data.begin(), data.end());
  }
  return true;
}

TEST_F(NativeSendTest, APickedFileGoesOutByRangesAndNoOtherFileDoes) {
  const auto folder = std::filesystem::temp_directory_path() / ("molvex-send-file-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::size_t size = kMaxDcFileRange + 3 * kDcBinaryPiece + 11;
  const auto body = wt::pattern(size, 7);
  const auto path = folder / "picked.bin";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(size));
  }
  mgr_.chosen_files().add("viewer-2", {path});
  auto send = [&](std::string name, Json size_v, Json offset_v, Json length_v) {
    return native_dc_send_file(mgr_, "viewer-1", "file",
                               FileRange{std::move(name), json_count(&size_v), json_count(&offset_v), json_count(&length_v)});
  };
  auto error_of = [](const CommandResult& r) { return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : ""; };

  // Picked in another window only: refused before anything is sent, as is every bad range.
  EXPECT_EQ(error_of(send("picked.bin", size, 0, 100)), kDcFileNotChosen);
  mgr_.chosen_files().add("viewer-1", {path});
  struct Case {
    std::string name;
    Json size, offset, length;
    std::string error;
  };
  const std::string bad_range = "文件范围无效";
  for (const Case& c : std::vector<Case>{
           {"other.bin", size, 0, 100, std::string(kDcFileNotChosen)},
           {"picked.bin", size + 1, 0, 100, std::string(kDcFileNotChosen)},  // not the size it has
           {"picked.bin", size, size - 10, 11, bad_range},
           {"picked.bin", size, 0, kMaxDcFileRange + 1, bad_range},
           {"picked.bin", size, -1, 10, bad_range},
           {"picked.bin", size, 0.5, 10, bad_range},
           {"picked.bin", size, "0", 10, bad_range},
           {"picked.bin", 1e300, 0, 10, bad_range},
       }) {
    SCOPED_TRACE(c.name + " " + c.size.dump() + " " + c.offset.dump() + " " + c.length.dump());
    EXPECT_EQ(error_of(send(c.name, c.size, c.offset, c.length)), c.error);
  }
  EXPECT_EQ(error_of(native_dc_send_file(mgr_, "main", "file", FileRange{"picked.bin", size, 0, 1})), "禁止访问");
  EXPECT_FALSE(wt::next(*remote_, std::chrono::milliseconds(50)));

  // The whole file in ranges, the last one short; the host gets the bytes in order.
  std::vector<std::byte> got;
  bool ok = false;
  std::thread reader([&] { ok = read_bytes(*remote_, size, got); });
  std::uint64_t offset = 0;
  while (offset < size) {
    const std::uint64_t length = std::min<std::uint64_t>(kMaxDcFileRange, size - offset);
    auto answer = send("picked.bin", size, offset, length);
    ASSERT_TRUE(std::holds_alternative<Json>(answer)) << error_of(answer);
    const auto sent = std::get<Json>(answer)["sent"].get<std::uint64_t>();
    EXPECT_LE(std::get<Json>(answer)["buffered"].get<std::size_t>(), kDcFileQueueMark + kDcBinaryPiece);
    ASSERT_LE(sent, length);
    offset += sent;
  }
  reader.join();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(got == body);

  // A window that is gone forgets its picks.
  mgr_.window_destroyed("viewer-1");
  EXPECT_FALSE(mgr_.chosen_files().find("viewer-1", "picked.bin", size));
  std::filesystem::remove_all(folder);
}

// The texts that frame a file ride with its ranges: "file-start" just before the first byte,
// "file-end" only after the file's last byte, neither with a refused file or an oversized text.
TEST_F(NativeSendTest, TheTextsAroundAFileGoWithItsRangesAndNeverWithARefusedOne) {
  const auto folder = std::filesystem::temp_directory_path() / ("molvex-send-texts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto write = [&](const std::string& name, std::size_t size) {
    const auto body = wt::pattern(size, static_cast<unsigned>(size));
    std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(size));
    mgr_.chosen_files().add("viewer-1", {folder / name});
    return body;
  };
  const auto small = write("small.bin", 1000);
  const std::size_t big_size = kMaxDcFileRange + 5;
  const auto big = write("big.bin", big_size);
  auto send = [&](const std::string& name, std::uint64_t size, std::uint64_t offset, std::uint64_t length,
                  std::optional<std::string> start, std::optional<std::string> end) {
    return native_dc_send_file(mgr_, "viewer-1", "file", FileRange{name, size, offset, length, std::move(start), std::move(end)});
  };
  // What the host's end gets: texts as "T:<text>", bytes as their count, until `bytes` came and the
  // texts expected.
  auto read = [&](std::size_t bytes, int texts) {
    std::vector<std::string> seen;
    std::size_t got = 0;
    while (got < bytes || texts > 0) {
      auto event = wt::next(*remote_);
      if (!event) break;
      if (const auto* t = std::get_if<rtc::TextMessage>(&*event)) {
        seen.push_back("T:" + t->text);
        --texts;
      } else if (const auto* b = std::get_if<rtc::BinaryMessage>(&*event)) {
        got += b->data.size();
        if (seen.empty() || seen.back().starts_with("T:")) seen.push_back("0");
        seen.back() = std::to_string(std::stoull(seen.back()) + b->data.size());
      }
    }
    return seen;
  };
  auto flags = [](const CommandResult& r) {
    if (!std::holds_alternative<Json>(r)) return std::get<std::string>(r);
    const Json& j = std::get<Json>(r);
    return j["sent"].dump() + (j["started"].get<bool>() ? " started" : "") + (j["ended"].get<bool>() ? " ended" : "");
  };

  // A small file is one request: its start, its bytes and its end, in that order.
  EXPECT_EQ(flags(send("small.bin", 1000, 0, 1000, "S1", "E1")), "1000 started ended");
  EXPECT_EQ(read(1000, 2), (std::vector<std::string>{"T:S1", "1000", "T:E1"}));
  (void)small;

  // A file in two ranges: the end waits for the last byte, however often it is offered.
  std::vector<std::string> seen;
  std::thread reader([&] { seen = read(big_size, 2); });
  const auto first = send("big.bin", big_size, 0, kMaxDcFileRange, "S2", "E2");
  ASSERT_TRUE(std::holds_alternative<Json>(first)) << std::get<std::string>(first);
  const auto went = std::get<Json>(first)["sent"].get<std::uint64_t>();
  EXPECT_FALSE(std::get<Json>(first)["ended"].get<bool>());
  std::uint64_t offset = went;
  for (int i = 0; i < 100 && offset < big_size; ++i) {
    const auto next = send("big.bin", big_size, offset, std::min<std::uint64_t>(kMaxDcFileRange, big_size - offset), std::nullopt, "E2");
    ASSERT_TRUE(std::holds_alternative<Json>(next)) << std::get<std::string>(next);
    EXPECT_FALSE(std::get<Json>(next)["started"].get<bool>());
    offset += std::get<Json>(next)["sent"].get<std::uint64_t>();
    EXPECT_EQ(std::get<Json>(next)["ended"].get<bool>(), offset == big_size);
  }
  reader.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"T:S2", std::to_string(big_size), "T:E2"}));
  (void)big;

  // Refused files and oversized texts send nothing at all.
  EXPECT_EQ(flags(send("other.bin", 1000, 0, 1000, "S3", "E3")), std::string(kDcFileNotChosen));
  EXPECT_EQ(flags(send("small.bin", 1001, 0, 1000, "S3", "E3")), std::string(kDcFileNotChosen));
  EXPECT_EQ(flags(send("small.bin", 1000, 0, 1000, std::string(kMaxDcText + 1, 'x'), "E3")), "消息过大");
  EXPECT_EQ(flags(send("small.bin", 1000, 0, 1000, "S3", std::string(kMaxDcText + 1, 'x'))), "消息过大");
  EXPECT_FALSE(wt::next(*remote_, std::chrono::milliseconds(50)));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace molvex_viewer

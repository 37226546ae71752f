// The session side of file reception with a recording writer: message checks, limits, flow
// control and the answers queued for the "file" channel.
#include "host/files/file_receiver.hpp"

#include <gtest/gtest.h>

namespace molvex_host {
namespace {

using Json = nlohmann::ordered_json;

class FileReceiverTest : public ::testing::Test {
 protected:
  FileReceiverTest()
      : in_flight_(std::make_shared<std::atomic<std::uint64_t>>(0)),
        rx_([this](FileWriterCommand c) {
          commands_.push_back(std::move(c));
          return true;
        }, "/downloads", [this] { return in_flight_->load(); }) {}

  void start(std::string id, std::uint64_t size, std::string name = "a.bin") {
    Json m = {{"t", "file-start"}, {"id", id}, {"name", name}, {"size", size}};
    rx_.handle_file_message(m.dump());
  }
  void end(std::string id) { rx_.handle_file_message(Json{{"t", "file-end"}, {"id", id}}.dump()); }
  void chunk(std::size_t n) {
    std::vector<std::uint8_t> bytes(n, 0x5a);
    rx_.accept_file_chunk(bytes);
  }
  std::vector<std::string> outgoing() {
    std::vector<std::string> out;
    for (const auto& m : rx_.take_outgoing()) out.push_back(m.dump());
    return out;
  }
  template <class T>
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& c : commands_) n += std::holds_alternative<T>(c);
    return n;
  }
  std::uint64_t chunk_bytes() const {
    std::uint64_t n = 0;
    for (const auto& c : commands_) {
      if (const auto* ch = std::get_if<WriterChunk>(&c)) n += ch->bytes.size();
    }
    return n;
  }

  std::shared_ptr<std::atomic<std::uint64_t>> in_flight_;
  std::vector<FileWriterCommand> commands_;
  FileReceiver rx_;
};

TEST(FileMessages, ParseTable) {
  struct Case {
    std::string text;
    int kind;  // 0 ignored, 1 start, 2 end
    std::uint64_t size = 0;
  };
  const std::string id64(64, 'i'), id65(65, 'i');
  const std::string name1024(1024, 'n'), name1025(1025, 'n');
  const Case cases[] = {
      {R"({"t":"file-start","id":"x","name":"a","size":1.9})", 1, 1},
      {R"({"t":"file-start","id":"x","name":"a","size":-0.0})", 1, 0},
      {R"({"t":"file-start","id":"x","name":"a","size":1e300})", 1, UINT64_MAX},
      {R"({"t":"file-start","id":"x","name":"a","size":18446744073709551615})", 1, UINT64_MAX},
      {R"({"t":"file-start","id":"x","name":"a","size":-1})", 0},
      {R"({"t":"file-start","id":"x","name":"a","size":"5"})", 0},
      {R"({"t":"file-start","name":"a","size":5})", 0},
      {R"({"t":"file-start","id":"","name":"a","size":5})", 0},
      {R"({"t":"file-start","id":")" + id64 + R"(","name":"a","size":5})", 1, 5},
      {R"({"t":"file-start","id":")" + id65 + R"(","name":"a","size":5})", 0},
      {R"({"t":"file-start","id":"x","name":")" + name1024 + R"(","size":5})", 1, 5},
      {R"({"t":"file-start","id":"x","name":")" + name1025 + R"(","size":5})", 0},
      {R"({"t":"file-start","id":"x","size":5})", 0},
      {R"({"t":"file-end","id":"x"})", 2},
      {R"({"t":"file-end","id":7})", 0},
      {R"({"t":"file-pause"})", 0},
      {R"(["file-end"])", 0},
      {R"({"t":"file-end")", 0},
      {std::string(100, '[') + std::string(100, ']'), 0},
  };
  for (const auto& c : cases) {
    auto m = parse_file_message(c.text);
    EXPECT_EQ(static_cast<int>(m.index()), c.kind) << c.text;
    if (auto* s = std::get_if<FileStartMsg>(&m)) {
      EXPECT_EQ(s->size, c.size) << c.text;
    }
  }
}

TEST_F(FileReceiverTest, CompleteTransferIsFinishedAndAnswered) {
  start("f1", 3000);
  chunk(1000);
  chunk(2000);
  end("f1");
  ASSERT_EQ(commands_.size(), 3u);
  EXPECT_EQ(std::get<WriterStart>(commands_[0]).folder, "/downloads");
  EXPECT_EQ(std::get<WriterChunk>(commands_[1]).bytes.size(), 3000u);
  EXPECT_EQ(std::get<WriterFinish>(commands_[2]).id, "f1");
  EXPECT_TRUE(outgoing().empty());
  rx_.send_file_done(WriterWritten{3000});
  rx_.send_file_done(WriterSaved{"f1", "/downloads/a.bin"});
  EXPECT_EQ(outgoing(), std::vector<std::string>{R"({"t":"file-done","id":"f1","path":"/downloads/a.bin"})"});
  EXPECT_EQ(rx_.pending(), 0u);
}

// What the writer has put on disk of a file the viewer still sends, or has sent and waits for, is
// acknowledged to it; bytes dropped unwritten, and files abandoned or unknown, are not.
TEST_F(FileReceiverTest, BytesOnDiskAreAcknowledgedToTheViewer) {
  start("f1", 3u << 20);
  chunk(1u << 20);
  chunk(1u << 20);
  rx_.send_file_done(WriterWritten{1u << 20, "f1", 1u << 20});
  EXPECT_EQ(outgoing(), std::vector<std::string>{R"({"t":"file-ack","id":"f1","bytes":1048576})"});
  chunk(1u << 20);
  end("f1");  // the viewer now waits for its "file-done"
  rx_.send_file_done(WriterWritten{1u << 20, "f1", 2u << 20});
  rx_.send_file_done(WriterWritten{1u << 20});  // the last bytes: "file-done" says the rest
  EXPECT_EQ(outgoing(), std::vector<std::string>{R"({"t":"file-ack","id":"f1","bytes":2097152})"});
  start("f2", 100);
  chunk(50);
  start("f3", 100);  // f2 is abandoned
  for (const auto& written : {WriterWritten{50, "f2", 50}, WriterWritten{50}, WriterWritten{7, "nobody", 7}}) {
    rx_.send_file_done(written);
  }
  EXPECT_TRUE(outgoing().empty());
}

TEST_F(FileReceiverTest, ZeroByteFileIsFinished) {
  start("z", 0);
  end("z");
  EXPECT_EQ(count<WriterFinish>(), 1u);
}

TEST_F(FileReceiverTest, FailuresAreReportedAtFileEnd) {
  // Fewer bytes than announced.
  start("short", 10);
  chunk(5);
  end("short");
  EXPECT_EQ(outgoing(), std::vector<std::string>{R"({"t":"file-done","id":"short","path":"","error":"文件不完整"})"});
  EXPECT_EQ(count<WriterAbort>(), 1u);

  // Beyond the announced size: the file fails, later chunks are ignored.
  start("long", 10);
  chunk(8);
  chunk(8);
  chunk(1);
  end("long");
  EXPECT_EQ(outgoing(), std::vector<std::string>{R"({"t":"file-done","id":"long","path":"","error":"数据长度超出声明大小"})"});

  // A chunk above 1 MiB.
  start("big", 4 * kMaxChunkBytes);
  chunk(kMaxChunkBytes + 1);
  end("big");
  EXPECT_EQ(outgoing(), std::vector<std::string>{R"({"t":"file-done","id":"big","path":"","error":"数据长度超出声明大小"})"});

  // Above 100 GiB: no writer start at all.
  commands_.clear();
  start("huge", kMaxFileBytes + 1);
  end("huge");
  EXPECT_EQ(count<WriterStart>(), 0u);
  EXPECT_EQ(outgoing(), std::vector<std::string>{R"({"t":"file-done","id":"huge","path":"","error":"被控端无法创建文件"})"});

  // Writer failures at finish come back as they are.
  start("w", 1);
  chunk(1);
  end("w");
  rx_.send_file_done(WriterFailed{"w", "保存失败：No space left on device"});
  EXPECT_EQ(outgoing(), std::vector<std::string>{R"({"t":"file-done","id":"w","path":"","error":"保存失败：No space left on device"})"});

  // A file-end for another id is ignored.
  start("mine", 1);
  end("other");
  EXPECT_TRUE(rx_.has_current_file());
  EXPECT_TRUE(outgoing().empty());
}

TEST_F(FileReceiverTest, MoreThan32MiBWaitingStopsTheTransfer) {
  start("flood", 100 * kMaxChunkBytes);
  for (int i = 0; i < 32; ++i) chunk(kMaxChunkBytes);  // no Written results: the disk is stuck
  EXPECT_EQ(rx_.pending(), 32 * kMaxChunkBytes);
  chunk(1);
  end("flood");
  auto out = outgoing();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], R"({"t":"file-pause"})");
  EXPECT_EQ(out[1], R"({"t":"file-done","id":"flood","path":"","error":"接收方来不及写盘，传输中止"})");
}

TEST_F(FileReceiverTest, PauseAbove8MiBAndResumeBelow2MiB) {
  start("p", 64 * kMaxChunkBytes);
  for (int i = 0; i < 8; ++i) chunk(kMaxChunkBytes);
  EXPECT_TRUE(outgoing().empty());  // exactly 8 MiB waiting: not above
  chunk(1);
  EXPECT_EQ(outgoing(), std::vector<std::string>{R"({"t":"file-pause"})"});
  chunk(1);
  EXPECT_TRUE(outgoing().empty());  // one pause only
  // The writer catches up: 2 MiB + 2 bytes still waiting is not below 2 MiB.
  rx_.send_file_done(WriterWritten{6 * kMaxChunkBytes});
  EXPECT_TRUE(outgoing().empty());
  rx_.send_file_done(WriterWritten{3});
  EXPECT_EQ(outgoing(), std::vector<std::string>{R"({"t":"file-resume"})"});
  EXPECT_FALSE(rx_.paused());
}

// Small files cost the disk a flush each: the count of files waiting for it pauses the viewer too.
TEST_F(FileReceiverTest, PauseAtManyUnansweredFilesAndResumeOnceFewRemain) {
  auto file = [&](std::size_t i) {
    start("s" + std::to_string(i), 1);
    chunk(1);
    end("s" + std::to_string(i));
  };
  for (std::size_t i = 0; i + 1 < kPauseAtFiles; ++i) file(i);
  EXPECT_TRUE(outgoing().empty());
  file(kPauseAtFiles - 1);
  EXPECT_EQ(outgoing(), std::vector<std::string>{R"({"t":"file-pause"})"});
  file(kPauseAtFiles);  // already on its way when the viewer paused
  EXPECT_TRUE(outgoing().empty());
  EXPECT_EQ(count<WriterStart>(), kPauseAtFiles + 1);
  rx_.send_file_done(WriterWritten{kPauseAtFiles + 1});
  std::size_t answered = 0;
  for (; answered + kResumeAtFiles + 1 < kPauseAtFiles + 1; ++answered) {
    rx_.send_file_done(WriterSaved{"s" + std::to_string(answered), "/downloads/x"});
    ASSERT_EQ(outgoing().size(), 1u) << answered;  // its file-done only
  }
  rx_.send_file_done(WriterSaved{"s" + std::to_string(answered), "/downloads/x"});
  auto out = outgoing();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], R"({"t":"file-resume"})");
  EXPECT_FALSE(rx_.paused());
}

TEST_F(FileReceiverTest, BytesStillInTheChannelCountAsWaiting) {
  start("q", 64 * kMaxChunkBytes);
  *in_flight_ = 8 * kMaxChunkBytes;  // posted by the reader, not yet taken by the session
  chunk(1);
  EXPECT_EQ(outgoing(), std::vector<std::string>{R"({"t":"file-pause"})"});
  *in_flight_ = 24 * kMaxChunkBytes;
  chunk(8 * kMaxChunkBytes - 1);  // too large a piece anyway: above 1 MiB
  *in_flight_ = 31 * kMaxChunkBytes;
  end("q");
  EXPECT_EQ(outgoing(), std::vector<std::string>{R"({"t":"file-done","id":"q","path":"","error":"数据长度超出声明大小"})"});
  start("r", 64 * kMaxChunkBytes);
  chunk(kMaxChunkBytes);  // 31 + 1 MiB: at the limit, accepted
  chunk(1);
  end("r");
  EXPECT_EQ(outgoing(), std::vector<std::string>{R"({"t":"file-done","id":"r","path":"","error":"接收方来不及写盘，传输中止"})"});
}

TEST_F(FileReceiverTest, ChunksAreBatchedIntoWritesOfAbout1MiB) {
  start("b", 4 * kMaxChunkBytes);
  for (int i = 0; i < 64; ++i) chunk(16384);  // 1 MiB in page-sized pieces
  EXPECT_EQ(count<WriterChunk>(), 1u);
  EXPECT_EQ(chunk_bytes(), kWriteBatchBytes);
  end("b");
  EXPECT_EQ(chunk_bytes(), 64u * 16384);
}

TEST_F(FileReceiverTest, NewStartOrAbortAbandonsTheCurrentFileWithoutAnswer) {
  start("one", 100);
  chunk(10);
  start("two", 100);
  EXPECT_EQ(count<WriterAbort>(), 1u);
  EXPECT_EQ(std::get<WriterAbort>(commands_[1]).id, "one");
  EXPECT_EQ(rx_.pending(), 0u);  // the unwritten buffer no longer counts
  rx_.abort_current_file();
  EXPECT_EQ(count<WriterAbort>(), 2u);
  EXPECT_FALSE(rx_.has_current_file());
  EXPECT_TRUE(outgoing().empty());
  end("two");  // nothing is current any more
  EXPECT_TRUE(outgoing().empty());
}

TEST_F(FileReceiverTest, AWriteFailureIsAnsweredAtOnceAndOnlyOnce) {
  start("w", 3 * kMaxChunkBytes);
  chunk(kMaxChunkBytes);
  chunk(1000);
  // The writer failed on the first batch: the viewer hears now, not after the whole file.
  rx_.send_file_done(WriterFailed{"w", "写入失败：No space left on device"});
  EXPECT_EQ(outgoing(), std::vector<std::string>{R"({"t":"file-done","id":"w","path":"","error":"写入失败：No space left on device"})"});
  EXPECT_FALSE(rx_.has_current_file());
  std::size_t commands = commands_.size();
  chunk(1000);
  end("w");
  EXPECT_EQ(commands_.size(), commands);
  EXPECT_TRUE(outgoing().empty());
  // A failure the writer reports after the receiver answered the file itself is not sent again.
  start("v", 10);
  chunk(5);
  end("v");
  EXPECT_EQ(outgoing().size(), 1u);  // "文件不完整"
  rx_.send_file_done(WriterFailed{"v", "写入失败：No space left on device"});
  EXPECT_TRUE(outgoing().empty());
}

TEST_F(FileReceiverTest, AStartTheWriterCannotQueueIsRefusedAtOnce) {
  FileReceiver rx([](FileWriterCommand) { return false; }, "/downloads", {});
  rx.handle_file_message(R"({"t":"file-start","id":"q","name":"a.bin","size":10})");
  EXPECT_FALSE(rx.has_current_file());
  auto out = rx.take_outgoing();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dump(), R"({"t":"file-done","id":"q","path":"","error":"接收方来不及写盘，传输中止"})");
}

TEST_F(FileReceiverTest, ChunksWithoutAFileAreIgnored) {
  chunk(10);
  EXPECT_TRUE(commands_.empty());
  EXPECT_EQ(in_flight_->load(), 0u);
}

}  // namespace
}  // namespace molvex_host

#pragma once
// The session side of file reception: refuses files and chunks beyond the size limits, batches chunks for the writer thread, throttles the viewer with "file-pause" and
// "file-resume", and queues the answers for the "file" channel. Used only by the session task.
#include <functional>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/files/file_messages.hpp"
#include "host/files/file_writer.hpp"
#include "host/session/peer_log_budget.hpp"

namespace molvex_host {

inline constexpr std::uint64_t kMaxChunkBytes = 1048576;         // 1 MiB
inline constexpr std::uint64_t kMaxWaitingBytes = 33554432;      // 32 MiB
inline constexpr std::uint64_t kPauseAboveBytes = 8388608;       // 8 MiB
inline constexpr std::uint64_t kResumeBelowBytes = 2097152;      // 2 MiB
inline constexpr std::uint64_t kWriteBatchBytes = 1032192;       // 1008 KiB
// Files finished by the viewer and not yet answered by the writer (each holds a few commands in
// its queue until the disk has it): the viewer pauses at this many, and resumes at the lower count.
// Well under what the writer's queue takes, so files already on their way when the viewer hears
// of the pause still fit.
inline constexpr std::size_t kPauseAtFiles = 32;
inline constexpr std::size_t kResumeAtFiles = 8;
inline constexpr std::uint64_t kMaxFileBytes = 107374182400ull;  // 100 GiB

inline constexpr const char* kIncompleteText = "文件不完整";
inline constexpr const char* kOverSizeText = "数据长度超出声明大小";
inline constexpr const char* kTooSlowText = "接收方来不及写盘，传输中止";

// Bytes the "file" channel's reader has posted and the session not yet taken.
using InFlightFn = std::function<std::uint64_t()>;

// Where the receiver's commands go: the writer thread's queue (a fake in tests). False: the queue
// is full and the command was dropped.
using WriterSink = std::function<bool(FileWriterCommand)>;

class FileReceiver {
 public:
  // Per-file log lines draw on `log_budget` when given (the viewer chooses how many files come).
  FileReceiver(WriterSink writer, std::string downloads_folder, InFlightFn in_flight,
               std::shared_ptr<PeerLogBudget> log_budget = {});

  // A text message on "file" (anything but a valid "file-start" or "file-end" is ignored).
  void handle_file_message(std::string_view text);
  void handle_file_message(const FileChannelMessage& message);
  // A binary message on "file", already taken off the in-flight count.
  void accept_file_chunk(std::span<const std::uint8_t> bytes);
  // One result of the writer thread.
  void send_file_done(const WriterResult& result);
  // Drops the file in progress without a "file-done"; its partial file is deleted.
  void abort_current_file();

  // The messages waiting for the "file" channel, oldest first; the queue is emptied.
  std::vector<nlohmann::ordered_json> take_outgoing();

  bool has_current_file() const { return current_.has_value(); }
  bool paused() const { return paused_; }
  std::uint64_t pending() const { return pending_; }
  const std::string& downloads_folder() const { return folder_; }

 private:
  struct CurrentFile {
    std::string id;
    std::string name;
    std::vector<std::uint8_t> buffer;
    std::optional<std::string> failure;
    std::uint64_t declared = 0;
    std::uint64_t received = 0;
  };

  void on_start(const FileStartMsg& start);
  void on_end(const FileEndMsg& end);
  void flush_file_buffer();
  void file_flow_control();
  void reduce_pending(std::uint64_t n);
  std::uint64_t waiting() const;

  bool log_allowed() const { return !log_budget_ || log_budget_->allow(); }

  WriterSink writer_;
  std::shared_ptr<PeerLogBudget> log_budget_;
  std::string folder_;
  InFlightFn in_flight_;
  std::vector<nlohmann::ordered_json> outgoing_;
  std::optional<CurrentFile> current_;
  std::deque<std::string> finishing_;  // ids sent to the writer with Finish, not yet answered
  std::uint64_t pending_ = 0;
  bool paused_ = false;
};

// Serialises a file-channel message; a text that is not valid UTF-8 (a folder name) is written
// with U+FFFD in its place rather than failing.
std::string file_message_text(const nlohmann::ordered_json& message);

}  // namespace molvex_host

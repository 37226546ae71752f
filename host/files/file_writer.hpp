#pragma once
// The writer thread of a host session ("molvex-file-rx"): it owns the file being received (one at a
// time), writes its bytes to a hidden part file in the downloads folder, flushes a finished file
// to disk and only then gives it its safe unique name; every file not finished successfully is
// deleted. The session talks to it through a command queue bounded in count and bytes and hears
// back through a result callback.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/named_thread.hpp"
#include "core/file_not_saved.hpp"
#include "host/files/downloads_folder.hpp"
#include "host/session/peer_log_budget.hpp"

namespace molvex_host {

struct WriterStart {
  std::string id;
  std::string name;    // as offered by the viewer
  std::string folder;  // the downloads folder
  std::uint64_t size = 0;  // announced; more than the free space is refused at once
};
struct WriterChunk {
  std::string id;
  std::vector<std::uint8_t> bytes;
};
struct WriterFinish {
  std::string id;
};
struct WriterAbort {
  std::string id;
};
using FileWriterCommand = std::variant<WriterStart, WriterChunk, WriterFinish, WriterAbort>;

struct WriterSaved {
  std::string id;
  std::string path;
};
struct WriterFailed {
  std::string id;
  std::string error;
  // A failure on this machine (a full disk, a read-only or forbidden folder, a disk error): the
  // host's own user is told too, with the path the file would have had. None: the viewer's doing
  // or the session's end.
  std::optional<molvex_core::FileSaveProblem> problem;
  std::string path;
  std::string reason;  // the system's text, for the host's user
};
struct WriterWritten {
  std::uint64_t bytes = 0;
  // With bytes written into a file short of its announced size: that file, and how many of its
  // bytes are on disk now (the viewer is told). Empty and 0 otherwise: bytes dropped unwritten, a
  // failed write, the file's last bytes (its "file-done" follows).
  std::string id;
  std::uint64_t file_bytes = 0;
};
using WriterResult = std::variant<WriterSaved, WriterFailed, WriterWritten>;

// Called on the writer thread; must only queue (the session-event queue).
using FileWriterPost = std::function<void(WriterResult)>;

// A saved file stays only once the session has taken its Saved report (claim_saved) and told both
// sides: a report still queued at the end, or a rename still under way then, leaves a complete file
// nobody was told of, and the writer deletes it.

inline constexpr const char* kCannotCreateText = "被控端无法创建文件";
inline constexpr const char* kUnsafeFolderText = "被控端下载文件夹不安全（链接到他人的文件夹或可被他人写入），未保存";
inline constexpr const char* kWriterPanicText = "被控端写入文件出错";
inline constexpr const char* kNoSpaceText = "被控端磁盘空间不足";

// The queue's bounds. Finish and Abort are always taken (each follows an accepted Start); a Start
// or Chunk beyond them is refused. A command weighs its bytes and texts, and at least 64 bytes.
// The count leaves room for the small files a viewer still sends after the receiver paused it
// (a few commands each).
inline constexpr std::size_t kWriterQueueCount = 1024;
inline constexpr std::uint64_t kWriterQueueBytes = 40ull << 20;
inline constexpr std::uint64_t kWriterCommandMinBytes = 64;
// How long the session's end waits for the writer thread; a thread still inside a syscall on a
// slow disk is let go and ends on its own (it deletes its part file when the call returns).
inline constexpr std::chrono::milliseconds kWriterEndWait{250};

namespace detail {
// A saved file the session has not claimed yet: enough to delete it, and only it, by its name.
struct UnclaimedFile {
  std::string path;                  // as reported
  std::shared_ptr<UniqueFd> folder;  // the opened downloads folder
  std::string name;                  // inside it
  std::uint64_t device = 0, inode = 0;
  // Held open so that the inode cannot be reused meanwhile: another file put under that name
  // is not ours, and stays.
  UniqueFd file;
};

struct WriterQueueState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<FileWriterCommand> items;
  std::uint64_t bytes = 0;
  std::uint64_t dropped = 0;  // chunk bytes an Abort took off the queue; still reported as written
  // Set under the mutex, and read without it by the thread between the steps of a command.
  std::atomic<bool> closed{false};
  // Files saved and reported, not yet claimed by the session; after the end the thread deletes
  // what is left here. Only the thread adds, and only before the end.
  std::vector<UnclaimedFile> unclaimed;
};
}  // namespace detail

// The sending end. Closing it (or destroying it) drops every command still queued: the thread
// finishes at most the step in hand, names no file after that, deletes its part file and ends.
class FileWriterSender {
 public:
  FileWriterSender() = default;
  explicit FileWriterSender(std::shared_ptr<detail::WriterQueueState> state) : state_(std::move(state)) {}
  FileWriterSender(FileWriterSender&&) noexcept = default;
  FileWriterSender& operator=(FileWriterSender&& other) noexcept;
  ~FileWriterSender() { close(); }

  // False when the queue is closed or full: the command was dropped. Abort also drops what is
  // still queued for its file (a file whose Start is still queued then costs nothing at all).
  bool send(FileWriterCommand command);
  void close();
  // The same end of the queue from any thread (the shell's stop), leaving this sender in place:
  // its later sends fail.
  std::function<void()> halter() const;
  // The session takes the file a Saved report names, to announce it. False once the queue has
  // ended: the file is not kept (the thread deletes it) and nobody is told of it.
  bool claim_saved(const std::string& path);

 private:
  std::shared_ptr<detail::WriterQueueState> state_;
};

struct FileWriter {
  FileWriterSender sender;
  molvex_core::NamedThread thread;

  FileWriter() = default;
  FileWriter(FileWriter&&) noexcept = default;
  FileWriter& operator=(FileWriter&&) noexcept = default;
  // The queue closes first; the thread is waited for only kWriterEndWait, never behind the disk.
  ~FileWriter();
};

// The test hook: the command about to be handled (throw from it to act as a panic).
using WriterCommandHook = std::function<void(const FileWriterCommand&)>;
// The flush of a finished file to disk: fsync, or a test's failing disk. 0 or an errno value.
using WriterSync = std::function<int(int fd)>;

// The kind of problem behind a system error, as the host's user is told of it.
molvex_core::FileSaveProblem save_problem_of(int err);

// Spawns "molvex-file-rx".
// Its per-file log lines draw on `log_budget` when given.
FileWriter start_file_writer(std::string conn_id, FileWriterPost post, WriterCommandHook hook = {},
                             std::shared_ptr<PeerLogBudget> log_budget = {}, WriterSync sync = {});
// Closes the queue and joins the thread, however long its step in hand takes; every unfinished
// file is deleted by then. (Tests and benches; a session's end uses the bounded destructor.)
void stop_file_writer(FileWriter& writer);

}  // namespace molvex_host

/*
 * Runs the per-session writer thread that turns commands from the session into files in the
 * downloads folder and reports each outcome through the post callback. FileWriterSender pushes
 * commands onto a shared queue guarded by a mutex and condition variable, and file_rx_thread_main
 * pops them in order. Each command goes to WriterState, which keeps one IncomingFile record per
 * transfer id. Start opens the folder and creates the file, Chunk appends, Finish flushes and
 * reports WriterSaved or WriterFailed, and Abort deletes. stop_file_writer closes the queue and
 * joins; WriterState's destructor then deletes every unfinished file.
 */
#include "host/file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "core/base/log.hpp"
#include "core/base/panic.hpp"
#include "host/downloads_folder.hpp"
#include "host/file_name.hpp"
#include "host/peer_text.hpp"

namespace molvex_host {
namespace {

constexpr std::string_view kFileWriterLog = "molvex_host::files";

struct IncomingFile {
  std::shared_ptr<UniqueFd> folder;  // the opened downloads folder; names are relative to it
  std::string name;                  // created name (empty: nothing was created)
  std::string path;                  // folder/name, for reports and logs
  UniqueFd file;
  // Set by the first failure; later chunks are skipped, and Finish reports this text instead of
  // saving.
  std::optional<std::string> error;
};

class WriterState {
 public:
  WriterState(std::string conn_id, FileWriterPost post) : conn_id_(std::move(conn_id)), post_(std::move(post)) {}
  ~WriterState() {
    // The session is gone: whatever was not finished is not kept.
    for (auto& [id, record] : files_) discard(record);
  }

  void handle(FileWriterCommand& command) {
    std::visit([this](auto& c) { on(c); }, command);
  }

  // After a panic inside Finish: the record goes, with its file.
  void fail_finish(const std::string& id) {
    // The lookup can miss when Finish had already taken its record out of the map; WriterFailed is
    // posted either way.
    if (auto it = files_.find(id); it != files_.end()) {
      discard(it->second);
      files_.erase(it);
    }
    post_(WriterFailed{id, kWriterPanicText});
  }

 private:
  static void discard(IncomingFile& record) {
    record.file.reset();
    // Only a file this record created (non-empty name) is unlinked, relative to the still-open
    // folder. Clearing the name makes a second discard skip the unlink.
    if (!record.name.empty() && record.folder && *record.folder) {
      ::unlinkat(record.folder->get(), record.name.c_str(), 0);  // a failing delete is ignored
    }
    record.name.clear();
  }

  void on(WriterStart& c) {
    if (auto it = files_.find(c.id); it != files_.end()) {
      // A second start under the same id: the earlier partial file is not left behind.
      discard(it->second);
      files_.erase(it);
    }
    IncomingFile record;
    std::string name = sanitize_file_name(c.name);
    OpenedFolder folder = open_downloads_folder(c.folder);
    // A failed start still stores a record carrying the error, so its chunks are dropped quietly
    // and its Finish reports the reason.
    if (!folder.fd) {
      molvex_core::log::warn(kFileWriterLog, "[host] 创建文件失败 {} {}", log_text(c.folder), folder.error);
      record.error = folder.unsafe ? kUnsafeFolderText : kCannotCreateText;
      files_.emplace(c.id, std::move(record));
      return;
    }
    record.folder = std::make_shared<UniqueFd>(std::move(folder.fd));
    CreatedFile created = create_unique_file(record.folder->get(), name);
    if (!created.fd) {
      molvex_core::log::warn(kFileWriterLog, "[host] 创建文件失败 {} {}", log_text(c.folder), created.error);
      record.error = kCannotCreateText;
      files_.emplace(c.id, std::move(record));
      return;
    }
    record.name = std::move(created.name);
    // Only for reports and logs; file operations use the folder descriptor and name.
    record.path = (std::filesystem::path(c.folder) / record.name).string();
    record.file = std::move(created.fd);
    molvex_core::log::info(kFileWriterLog, "[host] 开始接收文件 {} {}", log_text(record.path), conn_id_);
    files_.emplace(c.id, std::move(record));
  }

  void on(WriterChunk& c) {
    // Chunks for an unknown id, a record without a file or a failed record are not written, but
    // WriterWritten is still posted with their size.
    if (auto it = files_.find(c.id); it != files_.end() && it->second.file && !it->second.error) {
      if (int err = write_all(it->second.file.get(), c.bytes)) {
        it->second.error = std::string("写入失败：") + std::strerror(err);
      }
    }
    post_(WriterWritten{c.bytes.size()});
  }

  void on(WriterFinish& c) {
    auto it = files_.find(c.id);
    // A Finish without a Start record reports the generic creation failure.
    if (it == files_.end()) {
      post_(WriterFailed{c.id, kCannotCreateText});
      return;
    }
    // The record leaves the map before flushing, so the id is free for a new Start whatever
    // happens next.
    IncomingFile record = std::move(it->second);
    files_.erase(it);
    std::optional<std::string> flush_error;
    if (record.file) {
      int err = 0;
      // fsync is retried only on EINTR; any other error is kept and the file is still closed.
      while (::fsync(record.file.get()) != 0) {
        if (errno != EINTR) {
          err = errno;
          break;
        }
      }
      int close_err = record.file.reset();
      // The close result counts only when fsync succeeded, so the first failure is the one
      // reported.
      if (!err) err = close_err;
      if (err) flush_error = std::string("保存失败：") + std::strerror(err);
    }
    if (!record.error && !flush_error && !record.name.empty()) {
      molvex_core::log::info(kFileWriterLog, "[host] 文件已保存 {}", log_text(record.path));
      post_(WriterSaved{c.id, record.path});
      return;
    }
    discard(record);
    // The earliest cause wins: a start or write error, then the flush error, then the generic
    // text.
    post_(WriterFailed{c.id, record.error ? *record.error : flush_error ? *flush_error : kCannotCreateText});
  }

  void on(WriterAbort& c) {
    auto it = files_.find(c.id);
    // An abort for an unknown id is ignored, and no abort posts a message.
    if (it == files_.end()) return;
    if (!it->second.name.empty()) molvex_core::log::info(kFileWriterLog, "[host] 文件接收中断，删除 {}", log_text(it->second.path));
    discard(it->second);
    files_.erase(it);
  }

  // Returns 0 or an errno value; loops over short writes, retries on EINTR, and treats a zero-byte
  // write as EIO so the loop cannot spin without progress.
  static int write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return EIO;
      done += static_cast<std::size_t>(n);
    }
    return 0;
  }

  std::string conn_id_;
  FileWriterPost post_;
  std::map<std::string, IncomingFile> files_;
};

std::string command_id(const FileWriterCommand& command) {
  return std::visit([](const auto& c) { return c.id; }, command);
}

void file_rx_thread_main(std::shared_ptr<detail::WriterQueueState> queue, std::string conn_id, FileWriterPost post,
                         WriterCommandHook hook) {
  WriterState state(std::move(conn_id), post);
  for (;;) {
    FileWriterCommand command;
    {
      std::unique_lock lock(queue->mutex);
      // The predicate absorbs spurious wake-ups; after close, queued commands are still handled.
      queue->ready.wait(lock, [&] { return queue->closed || !queue->items.empty(); });
      if (queue->items.empty()) break;  // closed and drained
      command = std::move(queue->items.front());
      queue->items.pop_front();
    }
    // A throw from the hook or a handler is reported and logged with the command's id, and the
    // loop continues. Only a failed Finish is answered with WriterFailed.
    try {
      if (hook) hook(command);
      state.handle(command);
    } catch (...) {
      auto caught = std::current_exception();
      molvex_core::report_caught(caught);
      std::string id = command_id(command);
      molvex_core::log::error(kFileWriterLog, "[host] 写盘出错 {}：{}", log_text(id), molvex_core::panic_message(caught));
      if (std::holds_alternative<WriterFinish>(command)) state.fail_finish(id);
    }
  }
}

}  // namespace

FileWriterSender& FileWriterSender::operator=(FileWriterSender&& other) noexcept {
  if (this != &other) {
    // Closing the old queue lets the thread behind it end once drained.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

void FileWriterSender::send(FileWriterCommand command) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // A moved-from or closed sender has no state, and a send after close is dropped silently.
    if (state_->closed) return;
    state_->items.push_back(std::move(command));
  }
  state_->ready.notify_one();
}

void FileWriterSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->ready.notify_one();
  // Dropping the state makes close idempotent; the thread keeps its own reference to the queue.
  state_.reset();
}

FileWriter start_file_writer(std::string conn_id, FileWriterPost post, WriterCommandHook hook) {
  auto queue = std::make_shared<detail::WriterQueueState>();
  FileWriter writer;
  writer.sender = FileWriterSender(queue);
  // The thread ends when the queue is closed and drained, never by a stop request: files that the
  // session still hands it must be deleted, not left half-written.
  writer.thread = molvex_core::NamedThread(
      "molvex-file-rx", [queue, conn_id = std::move(conn_id), post = std::move(post), hook = std::move(hook)](
                            std::stop_token) mutable { file_rx_thread_main(queue, std::move(conn_id), post, hook); });
  return writer;
}

void stop_file_writer(FileWriter& writer) {
  // Closing must come first: the thread leaves its loop only once the queue is closed and empty.
  writer.sender.close();
  (void)writer.thread.join();
}

}  // namespace molvex_host

#include "host/files/file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "core/base/log.hpp"
#include "core/base/panic.hpp"
#include "host/files/downloads_folder.hpp"
#include "host/files/file_name.hpp"
#include "host/session/peer_text.hpp"

namespace molvex_host {
namespace {

constexpr std::string_view kFileWriterLog = "molvex_host::files";
constexpr const char* kSessionEndedText = "会话已结束，未保存";

// Bytes written between two starts of the disk's write-back.
constexpr std::uint64_t kWriteBackStep = 4 * 1024 * 1024;

// A full disk or a full quota: the viewer hears of it in the same words as a file too big for the
// free space.
bool is_no_space(int err) { return save_problem_of(err) == molvex_core::FileSaveProblem::no_space; }

// What the viewer hears of a failed write or flush.
std::string failure_text(int err, const char* prefix) {
  return is_no_space(err) ? std::string(kNoSpaceText) : std::string(prefix) + std::strerror(err);
}

// Deletes a saved file nobody was told of, by its name, unless the name now holds another file.
void remove_unclaimed(const detail::UnclaimedFile& file) {
  if (!file.folder || !*file.folder) return;
  struct stat named{};
  if (::fstatat(file.folder->get(), file.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (static_cast<std::uint64_t>(named.st_dev) != file.device || static_cast<std::uint64_t>(named.st_ino) != file.inode) return;
  if (::unlinkat(file.folder->get(), file.name.c_str(), 0) == 0) {
    molvex_core::log::info(kFileWriterLog, "[host] 会话已结束，删除未告知双方的文件 {}", log_text(file.path));
  }
}

struct IncomingFile {
  std::shared_ptr<UniqueFd> folder;  // the opened downloads folder; names are relative to it
  std::string folder_path;
  std::string wanted;                // the sanitized name it gets when complete
  std::string part;                  // the part file's name (empty: nothing on disk)
  UniqueFd file;
  std::optional<std::string> error;
  // With `error`: a failure on this machine, which the host's user hears of too, and its text.
  std::optional<molvex_core::FileSaveProblem> problem;
  std::string reason;
  bool answered = false;             // the failure went to the session already; Finish stays silent
  std::uint64_t size = 0;            // announced
  std::uint64_t written = 0;         // bytes in the part file
  std::uint64_t flushing = 0;        // bytes whose write-back to the disk has been started
};

class WriterState {
 public:
  // The queue's end (queue.closed): from then on no step of the command in hand begins.
  WriterState(std::string conn_id, FileWriterPost post, std::shared_ptr<PeerLogBudget> log_budget,
              detail::WriterQueueState& queue, WriterSync sync)
      : conn_id_(std::move(conn_id)), post_(std::move(post)), log_budget_(std::move(log_budget)), queue_(queue),
        ended_(queue.closed), sync_(std::move(sync)) {}
  ~WriterState() {
    // The session is gone: whatever was not finished is not kept, nor what it was not told of.
    for (auto& [id, record] : files_) discard(record);
    std::vector<detail::UnclaimedFile> unclaimed;
    {
      std::lock_guard lock(queue_.mutex);
      unclaimed.swap(queue_.unclaimed);
    }
    for (const auto& file : unclaimed) remove_unclaimed(file);
  }

  void handle(FileWriterCommand& command) {
    std::visit([this](auto& c) { on(c); }, command);
  }

  // After a panic inside Finish: the record goes, with its file.
  void fail_finish(const std::string& id) {
    WriterFailed out{id, kWriterPanicText, molvex_core::FileSaveProblem::error, {}, "内部错误"};
    if (auto it = files_.find(id); it != files_.end()) {
      out.path = path_of(it->second, it->second.wanted);
      discard(it->second);
      files_.erase(it);
    }
    post_(std::move(out));
  }

 private:
  static void discard(IncomingFile& record) {
    record.file.reset();
    if (!record.part.empty() && record.folder && *record.folder) {
      ::unlinkat(record.folder->get(), record.part.c_str(), 0);  // a failing delete is ignored
    }
    record.part.clear();
  }

  // A failure of this machine's (`err`, a system error) the viewer hears of at once, so that it
  // stops sending; the partial file goes now.
  void fail_now(const std::string& id, IncomingFile& record, std::string error, int err) {
    discard(record);
    set_failure(record, std::move(error), err);
    record.answered = true;
    post_(failed(id, record));
  }

  // The record's failure, with what the host's user is told of it when `err` (a system error, or
  // -1 for one without) says it is this machine's.
  static void set_failure(IncomingFile& record, std::string error, int err) {
    record.error = std::move(error);
    if (err == 0) return;
    record.problem = err > 0 ? save_problem_of(err) : molvex_core::FileSaveProblem::error;
    record.reason = err > 0 ? std::strerror(err) : *record.error;
  }

  static WriterFailed failed(const std::string& id, const IncomingFile& record) {
    WriterFailed out{id, record.error.value_or(kCannotCreateText)};
    if (record.problem) {
      out.problem = record.problem;
      out.path = path_of(record, record.wanted);
      out.reason = record.reason;
    }
    return out;
  }

  // The point where a saved file is kept or not: under the queue's lock, it joins the files the
  // session may claim unless the session has ended, and then it goes again (nobody would be told).
  bool offer_saved(detail::UnclaimedFile file) {
    {
      std::lock_guard lock(queue_.mutex);
      if (!queue_.closed) {
        queue_.unclaimed.push_back(std::move(file));
        return true;
      }
    }
    remove_unclaimed(file);
    return false;
  }

  void on(WriterStart& c) {
    // One file at a time: whatever an earlier start left open is abandoned.
    for (auto& [id, record] : files_) discard(record);
    files_.clear();
    IncomingFile record;
    record.size = c.size;
    record.wanted = sanitize_file_name(c.name);
    record.folder_path = c.folder;
    OpenedFolder folder = open_downloads_folder(c.folder);
    if (!folder.fd) {
      molvex_core::log::warn(kFileWriterLog, "[host] 创建文件失败 {} {}", log_text(c.folder), folder.error);
      if (folder.unsafe) {
        record.error = kUnsafeFolderText;
        record.problem = molvex_core::FileSaveProblem::unsafe_folder;
      } else {
        set_failure(record, kCannotCreateText, folder.err ? folder.err : -1);
      }
      files_.emplace(c.id, std::move(record));
      return;
    }
    record.folder = std::make_shared<UniqueFd>(std::move(folder.fd));
    if (cleaned_.insert(c.folder).second) {
      if (std::size_t n = remove_part_leftovers(record.folder->get())) {
        molvex_core::log::info(kFileWriterLog, "[host] 删除上次未完成的文件 {} 个", n);
      }
    }
    struct statvfs fs{};
    if (::fstatvfs(record.folder->get(), &fs) == 0 &&
        c.size > static_cast<unsigned __int128>(fs.f_bavail) * fs.f_frsize) {
      if (log_allowed()) molvex_core::log::warn(kFileWriterLog, "[host] 磁盘空间不足 {} 字节 {}", c.size, log_text(c.folder));
      auto& placed = files_.emplace(c.id, std::move(record)).first->second;
      fail_now(c.id, placed, kNoSpaceText, ENOSPC);
      return;
    }
    CreatedFile created = create_part_file(record.folder->get(), record.wanted);
    if (!created.fd) {
      molvex_core::log::warn(kFileWriterLog, "[host] 创建文件失败 {} {}", log_text(c.folder), created.error);
      if (is_no_space(created.err)) {
        auto& placed = files_.emplace(c.id, std::move(record)).first->second;
        fail_now(c.id, placed, kNoSpaceText, created.err);
        return;
      }
      set_failure(record, kCannotCreateText, created.err ? created.err : -1);
      files_.emplace(c.id, std::move(record));
      return;
    }
    record.part = std::move(created.name);
    record.file = std::move(created.fd);
    if (log_allowed()) molvex_core::log::info(kFileWriterLog, "[host] 开始接收文件 {} {}", log_text(path_of(record, record.part)), conn_id_);
    files_.emplace(c.id, std::move(record));
  }

  void on(WriterChunk& c) {
    WriterWritten written{c.bytes.size()};
    if (auto it = files_.find(c.id); it != files_.end() && it->second.file && !it->second.error) {
      if (int err = write_all(it->second.file.get(), c.bytes, ended_)) {
        if (log_allowed()) molvex_core::log::warn(kFileWriterLog, "[host] 写入失败 {} {}", log_text(path_of(it->second, it->second.part)),
                               std::strerror(err));
        // The session's end stops a write: nobody is told of that.
        fail_now(c.id, it->second, failure_text(err, "写入失败："), err == ECANCELED && ended_ ? 0 : err);
      } else {
        start_write_back(it->second, c.bytes.size());
        if (it->second.written < it->second.size) {
          written.id = c.id;
          written.file_bytes = it->second.written;
        }
      }
    }
    post_(std::move(written));
  }

  void on(WriterFinish& c) {
    auto it = files_.find(c.id);
    if (it == files_.end()) {
      post_(WriterFailed{c.id, kCannotCreateText});
      return;
    }
    IncomingFile record = std::move(it->second);
    files_.erase(it);
    if (record.answered) return;
    std::optional<detail::UnclaimedFile> saved;
    if (record.file && !record.error) {
      int err = 0;
      while (!ended_) {
        err = sync_ ? sync_(record.file.get()) : (::fsync(record.file.get()) == 0 ? 0 : errno);
        if (err != EINTR) break;
      }
      if (ended_) {
        // The session ended while the disk had it: it is not kept, and no rename begins.
        record.error = kSessionEndedText;
      } else if (err) {
        set_failure(record, failure_text(err, "保存失败："), err);
      } else {
        // Complete and on disk: only now does it appear under its own name.
        PlacedFile placed = place_part_file(record.folder->get(), record.part, record.wanted);
        if (!placed.error.empty()) {
          set_failure(record, is_no_space(placed.err) ? std::string(kNoSpaceText) : "保存失败：" + placed.error,
                      placed.err ? placed.err : -1);
          if (!placed.err) record.reason = placed.error;
        } else {
          record.part.clear();
          struct stat st{};
          (void)::fstat(record.file.get(), &st);
          saved = detail::UnclaimedFile{path_of(record, placed.name), record.folder, placed.name,
                                        static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                        UniqueFd(::fcntl(record.file.get(), F_DUPFD_CLOEXEC, 0))};
          (void)::fsync(record.folder->get());  // the new name itself survives a crash
        }
      }
      int close_err = record.file.reset();
      if (!record.error && close_err) {
        set_failure(record, failure_text(close_err, "保存失败："), close_err);
        if (saved) remove_unclaimed(*saved);
        saved.reset();
      }
    }
    if (!record.error && saved) {
      const std::string path = saved->path;
      // A rename still under way when the session ended has completed by now: the file goes again.
      if (!offer_saved(std::move(*saved))) {
        post_(WriterFailed{c.id, kSessionEndedText});
        return;
      }
      if (log_allowed()) molvex_core::log::info(kFileWriterLog, "[host] 文件已保存 {}", log_text(path));
      post_(WriterSaved{c.id, path});
      return;
    }
    discard(record);
    post_(failed(c.id, record));
  }

  void on(WriterAbort& c) {
    auto it = files_.find(c.id);
    if (it == files_.end()) return;
    if (!it->second.part.empty()) {
      if (log_allowed()) molvex_core::log::info(kFileWriterLog, "[host] 文件接收中断，删除 {}", log_text(path_of(it->second, it->second.part)));
    }
    discard(it->second);
    files_.erase(it);
  }

  static std::string path_of(const IncomingFile& record, const std::string& name) {
    return (std::filesystem::path(record.folder_path) / name).string();
  }

  // The disk starts writing what came in while the rest still arrives, so the flush at the end
  // waits for the last few MiB only, not the whole file. Only a hint: failures show at the flush.
  static void start_write_back(IncomingFile& record, std::size_t added) {
    record.written += added;
    if (record.written - record.flushing < kWriteBackStep) return;
    (void)::sync_file_range(record.file.get(), static_cast<off_t>(record.flushing),
                            static_cast<off_t>(record.written - record.flushing), SYNC_FILE_RANGE_WRITE);
    record.flushing = record.written;
  }

  // Stops between two writes once the session has ended.
  static int write_all(int fd, const std::vector<std::uint8_t>& bytes, const std::atomic<bool>& ended) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      if (ended) return ECANCELED;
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

  bool log_allowed() const { return !log_budget_ || log_budget_->allow(); }

  std::string conn_id_;
  FileWriterPost post_;
  std::shared_ptr<PeerLogBudget> log_budget_;
  detail::WriterQueueState& queue_;
  const std::atomic<bool>& ended_;
  WriterSync sync_;
  std::map<std::string, IncomingFile> files_;  // at most one
  std::set<std::string> cleaned_;               // folders already rid of leftovers
};

const std::string& command_id(const FileWriterCommand& command) {
  return std::visit([](const auto& c) -> const std::string& { return c.id; }, command);
}

std::uint64_t command_bytes(const FileWriterCommand& command) {
  std::uint64_t n = kWriterCommandMinBytes + command_id(command).size();
  if (const auto* chunk = std::get_if<WriterChunk>(&command)) n += chunk->bytes.size();
  if (const auto* start = std::get_if<WriterStart>(&command)) n += start->name.size() + start->folder.size();
  return n;
}

void file_rx_thread_main(std::shared_ptr<detail::WriterQueueState> queue, std::string conn_id, FileWriterPost post,
                         WriterCommandHook hook, std::shared_ptr<PeerLogBudget> log_budget, WriterSync sync) {
  WriterState state(std::move(conn_id), post, std::move(log_budget), *queue, std::move(sync));
  for (;;) {
    FileWriterCommand command;
    std::uint64_t dropped = 0;
    bool have_command = false;
    {
      std::unique_lock lock(queue->mutex);
      queue->ready.wait(lock, [&] { return queue->closed || !queue->items.empty() || queue->dropped > 0; });
      dropped = std::exchange(queue->dropped, 0);
      // The end drops the queue: nothing left in it is written, flushed or named.
      if (queue->closed) {
        lock.unlock();
        if (dropped > 0) post(WriterWritten{dropped});
        break;
      }
      if (!queue->items.empty()) {
        command = std::move(queue->items.front());
        queue->items.pop_front();
        queue->bytes -= command_bytes(command);
        have_command = true;
      }
    }
    // The session counts those bytes as waiting until they are reported.
    if (dropped > 0) post(WriterWritten{dropped});
    if (!have_command) continue;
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
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool FileWriterSender::send(FileWriterCommand command) {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    auto& items = state_->items;
    if (const auto* abort = std::get_if<WriterAbort>(&command)) {
      // What is still queued for an abandoned file is never written.
      // (Back to the last Finish of the same id: an earlier file under that id stays as it is.)
      auto begin = items.begin();
      for (auto it = items.end(); it != items.begin();) {
        --it;
        if (std::holds_alternative<WriterFinish>(*it) && command_id(*it) == abort->id) {
          begin = std::next(it);
          break;
        }
      }
      bool start_queued = false;
      auto kept = std::remove_if(begin, items.end(), [&](const FileWriterCommand& queued) {
        if (command_id(queued) != abort->id) return false;
        start_queued = start_queued || std::holds_alternative<WriterStart>(queued);
        if (const auto* chunk = std::get_if<WriterChunk>(&queued)) state_->dropped += chunk->bytes.size();
        state_->bytes -= command_bytes(queued);
        return true;
      });
      items.erase(kept, items.end());
      if (start_queued) {  // nothing was created for it
        if (state_->dropped > 0) state_->ready.notify_one();
        return true;
      }
    } else if (!std::holds_alternative<WriterFinish>(command)) {
      if (items.size() >= kWriterQueueCount || state_->bytes + command_bytes(command) > kWriterQueueBytes) {
        return false;
      }
    }
    state_->bytes += command_bytes(command);
    items.push_back(std::move(command));
  }
  state_->ready.notify_one();
  return true;
}

namespace {
void end_queue(detail::WriterQueueState& state) {
  std::deque<FileWriterCommand> dropped;
  {
    std::lock_guard lock(state.mutex);
    state.closed = true;
    dropped.swap(state.items);
    state.bytes = 0;
    // Their chunks are still reported written, as an Abort's are.
    for (const auto& command : dropped) {
      if (const auto* chunk = std::get_if<WriterChunk>(&command)) state.dropped += chunk->bytes.size();
    }
  }
  state.ready.notify_one();
  // `dropped` (up to the queue's bytes) is freed here, outside the lock.
}
}  // namespace

void FileWriterSender::close() {
  if (!state_) return;
  end_queue(*state_);
  state_.reset();
}

bool FileWriterSender::claim_saved(const std::string& path) {
  if (!state_) return false;
  std::optional<detail::UnclaimedFile> claimed;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    auto& files = state_->unclaimed;
    auto it = std::find_if(files.begin(), files.end(), [&](const detail::UnclaimedFile& f) { return f.path == path; });
    if (it == files.end()) return false;
    claimed = std::move(*it);
    files.erase(it);
  }
  return true;  // `claimed` (its hold on the folder) goes here, outside the lock
}

std::function<void()> FileWriterSender::halter() const {
  return [state = state_] {
    if (state) end_queue(*state);
  };
}

FileWriter::~FileWriter() {
  sender.close();
  if (thread.joinable() && !thread.join_for(kWriterEndWait)) {
    molvex_core::log::info(kFileWriterLog, "[host] 写盘线程仍在等磁盘，会话不再等它；它结束时删除未完成的文件");
  }
}

molvex_core::FileSaveProblem save_problem_of(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT: return molvex_core::FileSaveProblem::no_space;
    case EROFS: return molvex_core::FileSaveProblem::read_only;
    case EACCES:
    case EPERM: return molvex_core::FileSaveProblem::forbidden;
    default: return molvex_core::FileSaveProblem::error;
  }
}

FileWriter start_file_writer(std::string conn_id, FileWriterPost post, WriterCommandHook hook,
                             std::shared_ptr<PeerLogBudget> log_budget, WriterSync sync) {
  auto queue = std::make_shared<detail::WriterQueueState>();
  FileWriter writer;
  writer.sender = FileWriterSender(queue);
  // The thread ends when the queue is closed, never by a stop request: the part file of the
  // command in hand must be deleted, not left half-written.
  writer.thread = molvex_core::NamedThread(
      "molvex-file-rx", [queue, conn_id = std::move(conn_id), post = std::move(post), hook = std::move(hook),
                            log_budget = std::move(log_budget), sync = std::move(sync)](std::stop_token) mutable {
        file_rx_thread_main(queue, std::move(conn_id), post, hook, std::move(log_budget), std::move(sync));
      });
  return writer;
}

void stop_file_writer(FileWriter& writer) {
  writer.sender.close();
  (void)writer.thread.join();
}

}  // namespace molvex_host

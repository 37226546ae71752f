/*
 * Receives one file at a time from the viewer. A "file-start" makes it the current file and ends
 * any earlier one. Binary chunks are checked against its declared size and batched into writes of
 * about 1008 KiB for the writer sink. A "file-end" either sends Finish and remembers the id in
 * finishing_, or answers with the failure. pending_ plus the reader's in-flight bytes measure what
 * waits for the disk, and each change to it or to finishing_ re-runs file_flow_control, which
 * queues "file-pause" or "file-resume"; all answers wait in outgoing_ until take_outgoing.
 */
#include "host/files/file_receiver.hpp"

#include <algorithm>

#include "core/base/log.hpp"
#include "host/session/peer_text.hpp"

namespace molvex_host {
namespace {
constexpr std::string_view kFileReceiverLog = "molvex_host::files";
}

FileReceiver::FileReceiver(WriterSink writer, std::string downloads_folder, InFlightFn in_flight,
                           std::shared_ptr<PeerLogBudget> log_budget)
    : writer_(std::move(writer)),
      log_budget_(std::move(log_budget)),
      folder_(std::move(downloads_folder)),
      in_flight_(std::move(in_flight)) {
  // Without a reader count, waiting() is pending_ alone.
  if (!in_flight_) in_flight_ = [] { return std::uint64_t{0}; };
}

void FileReceiver::handle_file_message(std::string_view text) { handle_file_message(parse_file_message(text)); }

void FileReceiver::handle_file_message(const FileChannelMessage& message) {
  if (const auto* start = std::get_if<FileStartMsg>(&message)) {
    on_start(*start);
  } else if (const auto* end = std::get_if<FileEndMsg>(&message)) {
    on_end(*end);
  }
}

void FileReceiver::on_start(const FileStartMsg& start) {
  // The earlier file's partial file is deleted and its buffered bytes leave pending_.
  if (current_) abort_current_file();
  if (log_allowed()) molvex_core::log::info(kFileReceiverLog, "[host] 开始接收文件 {} {} 字节", log_text(start.name), start.size);
  std::optional<std::string> failure;
  // An oversized file still becomes current, with its failure set and no WriterStart sent, so its
  // chunks are ignored and its "file-end" reports the failure.
  if (start.size > kMaxFileBytes) {
    failure = kCannotCreateText;
  } else if (!writer_(WriterStart{start.id, start.name, folder_, start.size})) {
    // The writer is that far behind: refused at once rather than after the whole file.
    if (log_allowed()) molvex_core::log::warn(kFileReceiverLog, "[host] 写盘队列已满，拒绝 {}", log_text(start.name));
    // No current file is set, so this id's chunks and "file-end" are ignored.
    outgoing_.push_back(file_failed_message(start.id, kTooSlowText));
    return;
  }
  current_ = CurrentFile{start.id, start.name, {}, std::move(failure), start.size, 0};
}

void FileReceiver::on_end(const FileEndMsg& end) {
  if (!current_ || current_->id != end.id) return;
  // Flushing before the check lets a refused last batch still fail the file.
  flush_file_buffer();
  CurrentFile file = std::move(*current_);
  current_.reset();
  // Example: declared 10 and received 10 sends Finish; received 7 answers kIncompleteText.
  if (!file.failure && file.received == file.declared) {
    writer_(WriterFinish{file.id});
    finishing_.push_back(file.id);
    file_flow_control();
    return;
  }
  std::string failure = file.failure ? *file.failure : kIncompleteText;
  writer_(WriterAbort{file.id});
  if (log_allowed()) molvex_core::log::info(kFileReceiverLog, "[host] 文件接收失败 {} {}", log_text(file.name), failure);
  outgoing_.push_back(file_failed_message(file.id, failure));
}

void FileReceiver::accept_file_chunk(std::span<const std::uint8_t> bytes) {
  if (!current_ || current_->failure) return;
  std::uint64_t n = bytes.size();
  // The chunk is counted before it is accepted: 30 MiB in flight, 1.5 MiB pending and a 1 MiB
  // chunk make 32.5 MiB, over kMaxWaitingBytes.
  std::uint64_t total = in_flight_() + pending_ + n;
  if (n <= kMaxChunkBytes && current_->received + n <= current_->declared && total <= kMaxWaitingBytes) {
    current_->received += n;
    current_->buffer.insert(current_->buffer.end(), bytes.begin(), bytes.end());
    pending_ += n;
    if (current_->buffer.size() >= kWriteBatchBytes) flush_file_buffer();
    file_flow_control();
    return;
  }
  if (total > kMaxWaitingBytes) {
    current_->failure = kTooSlowText;
    molvex_core::log::warn(kFileReceiverLog, "[host] 待写盘超过 {} 字节（控制端没有按 file-pause 暂停），{} 接收失败",
                           kMaxWaitingBytes, log_text(current_->name));
  } else {
    current_->failure = kOverSizeText;
  }
  // The buffer never reaches the writer, so its bytes leave pending_ here. Later chunks stop at
  // the failure check until "file-end" reports it.
  reduce_pending(current_->buffer.size());
  current_->buffer.clear();
  current_->buffer.shrink_to_fit();
  file_flow_control();
}

void FileReceiver::flush_file_buffer() {
  if (!current_ || current_->buffer.empty()) return;
  std::vector<std::uint8_t> bytes;
  // The swapped-in buffer gets room for the most it can hold before the next flush: just under one
  // batch plus one maximal chunk.
  bytes.reserve(kWriteBatchBytes + kMaxChunkBytes);
  std::swap(bytes, current_->buffer);
  std::uint64_t n = bytes.size();
  if (!writer_(WriterChunk{current_->id, std::move(bytes)})) {
    // No WriterWritten will report a refused chunk, so its bytes leave pending_ now.
    current_->failure = kTooSlowText;
    reduce_pending(n);
  }
}

std::uint64_t FileReceiver::waiting() const { return in_flight_() + pending_; }

// Bytes alone would let a viewer queue small files faster than the disk takes them (every file is
// flushed), until the writer's queue refuses them: the count of files still being saved pauses too.
void FileReceiver::file_flow_control() {
  std::uint64_t w = waiting();
  std::size_t files = finishing_.size();
  // Pausing above 8 MiB or at 32 files but resuming only below 2 MiB and at 8 files keeps the
  // viewer from toggling on every chunk.
  if ((w > kPauseAboveBytes || files >= kPauseAtFiles) && !paused_) {
    paused_ = true;
    molvex_core::log::info(kFileReceiverLog, "[host] 待写盘 {} 字节 {} 个文件，file-pause", w, files);
    outgoing_.push_back(file_pause_message());
  } else if (paused_ && w < kResumeBelowBytes && files <= kResumeAtFiles) {
    paused_ = false;
    molvex_core::log::info(kFileReceiverLog, "[host] 待写盘 {} 字节 {} 个文件，file-resume", w, files);
    outgoing_.push_back(file_resume_message());
  }
}

// Clamps at zero so that an over-report cannot wrap the count.
void FileReceiver::reduce_pending(std::uint64_t n) { pending_ = pending_ >= n ? pending_ - n : 0; }

void FileReceiver::abort_current_file() {
  if (!current_) return;
  CurrentFile file = std::move(*current_);
  current_.reset();
  if (log_allowed()) molvex_core::log::info(kFileReceiverLog, "[host] {} {}", "传输中断", log_text(file.name));
  reduce_pending(file.buffer.size());
  file_flow_control();
  writer_(WriterAbort{file.id});
}

void FileReceiver::send_file_done(const WriterResult& result) {
  if (const auto* written = std::get_if<WriterWritten>(&result)) {
    // Reports of dropped chunks carry no id but still lower pending_. Only a positive file_bytes
    // for the current or a finishing file becomes an ack.
    reduce_pending(written->bytes);
    // The viewer's progress shows what the disk has, of a file it is still sending or waits for.
    if (written->file_bytes > 0 && ((current_ && current_->id == written->id) ||
                                    std::find(finishing_.begin(), finishing_.end(), written->id) != finishing_.end())) {
      outgoing_.push_back(file_ack_message(written->id, written->file_bytes));
    }
    file_flow_control();
    return;
  }
  const auto* saved = std::get_if<WriterSaved>(&result);
  const auto* failed = std::get_if<WriterFailed>(&result);
  const std::string& id = saved ? saved->id : failed->id;
  // First the answer to a finished file (the writer answers in order)...
  if (auto it = std::find(finishing_.begin(), finishing_.end(), id); it != finishing_.end()) {
    finishing_.erase(it);
    outgoing_.push_back(saved ? file_done_message(id, saved->path) : file_failed_message(id, failed->error));
    file_flow_control();
    return;
  }
  // ...else a failure of the file still arriving: the viewer hears of it now and the rest of the
  // file is dropped (its "file-end" finds no current file). Anything else was answered already.
  if (!failed || !current_ || current_->id != id) return;
  if (log_allowed()) {
    molvex_core::log::info(kFileReceiverLog, "[host] 文件接收失败 {} {}", log_text(current_->name), failed->error);
  }
  // The writer has already discarded this file, so it is dropped without an Abort.
  reduce_pending(current_->buffer.size());
  current_.reset();
  outgoing_.push_back(file_failed_message(id, failed->error));
  file_flow_control();
}

std::vector<nlohmann::ordered_json> FileReceiver::take_outgoing() { return std::exchange(outgoing_, {}); }

std::string file_message_text(const nlohmann::ordered_json& message) {
  // Compact output with no indentation; invalid UTF-8 becomes U+FFFD instead of throwing.
  return message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace molvex_host

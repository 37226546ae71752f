// File reception, the session's side: the writer thread's start, the "file" channel's events and
// the writer's results, each followed by sending what the receiver queued.
#include "host/files/file_receive.hpp"

#include "core/base/log.hpp"
#include "host/session/session_record.hpp"

namespace molvex_host {
namespace {

constexpr std::string_view kFileReceiveLog = "molvex_host::file";

void send_queued(HostSession& s) {
  if (!s.files.receiver) return;
  for (const auto& message : s.files.receiver->take_outgoing()) {
    if (!file_channel_send(s, message)) {
      molvex_core::log::debug(kFileReceiveLog, "[host] file 通道发送失败 {}", file_message_text(message));
    }
  }
}

FileWriterResult for_session(WriterResult r) {
  if (auto* saved = std::get_if<WriterSaved>(&r)) return FileSaved{std::move(saved->id), std::move(saved->path)};
  if (auto* failed = std::get_if<WriterFailed>(&r)) {
    return FileFailed{std::move(failed->id), std::move(failed->error), failed->problem, std::move(failed->path),
                      std::move(failed->reason)};
  }
  auto& written = std::get<WriterWritten>(r);
  return FileWritten{written.bytes, std::move(written.id), written.file_bytes};
}

WriterResult for_receiver(FileWriterResult r) {
  if (auto* saved = std::get_if<FileSaved>(&r)) return WriterSaved{std::move(saved->id), saved->path.string()};
  if (auto* failed = std::get_if<FileFailed>(&r)) {
    return WriterFailed{std::move(failed->id), std::move(failed->error), failed->problem, failed->path.string(),
                        std::move(failed->reason)};
  }
  auto& written = std::get<FileWritten>(r);
  return WriterWritten{written.bytes, std::move(written.id), written.file_bytes};
}

}  // namespace

void start_file_receiver(HostSession& s) {
  s.files.writer = std::make_unique<FileWriter>(start_file_writer(
      s.config.conn_id, [events = s.events](WriterResult r) { events.post(for_session(std::move(r))); }, {},
      s.peer_log));
  std::string folder = s.callbacks.downloads_dir ? s.callbacks.downloads_dir().string() : std::string();
  FileWriter* writer = s.files.writer.get();
  HostSession* session = &s;  // the receiver lives inside the session
  s.files.receiver = std::make_shared<FileReceiver>(
      [writer](FileWriterCommand c) { return writer->sender.send(std::move(c)); }, std::move(folder), [session] {
        const auto& reader = session->readers[static_cast<std::size_t>(ChannelTag::file)];
        return reader ? static_cast<std::uint64_t>(reader->pending()) : std::uint64_t{0};
      }, s.peer_log);
}

void handle_file_event(HostSession& s, rtc::DataChannelEvent event) {
  if (std::holds_alternative<rtc::ChannelOpened>(event)) {
    molvex_core::log::info(kFileReceiveLog, "[host] file 通道已打开 {}", s.config.conn_id);
    return;
  }
  if (!s.files.receiver) return;
  if (std::holds_alternative<rtc::ChannelClosed>(event) || std::holds_alternative<rtc::ChannelEnd>(event)) {
    s.files.receiver->abort_current_file();
  } else if (auto* text = std::get_if<rtc::TextMessage>(&event)) {
    s.files.receiver->handle_file_message(text->text);
  } else if (auto* binary = std::get_if<rtc::BinaryMessage>(&event)) {
    // The reader already took the message off the in-flight count when the session took it.
    s.files.receiver->accept_file_chunk(
        std::span(reinterpret_cast<const std::uint8_t*>(binary->data.data()), binary->data.size()));
  }
  send_queued(s);
}

void handle_file_writer(HostSession& s, FileWriterResult result) {
  if (!s.files.receiver) return;
  if (const auto* saved = std::get_if<FileSaved>(&result)) {
    // Kept only when both sides are told of it: the session's end may have come first (the file
    // is then deleted and its "file-done" never sent).
    if (!s.files.writer || !s.files.writer->sender.claim_saved(saved->path.string())) return;
    s.files.notices.saved();
    if (s.callbacks.on_file_saved) s.callbacks.on_file_saved(s.config.conn_id, saved->path);
  } else if (const auto* failed = std::get_if<FileFailed>(&result); failed && failed->problem) {
    // Not once for every file a viewer still sends to a full disk.
    if (s.files.notices.admit(*failed->problem, std::chrono::steady_clock::now()) && s.callbacks.on_file_not_saved) {
      s.callbacks.on_file_not_saved(s.config.conn_id, molvex_core::FileNotSaved{*failed->problem, failed->path, failed->reason});
    }
  }
  s.files.receiver->send_file_done(for_receiver(std::move(result)));
  send_queued(s);
}

void abort_current_file(HostSession& s) {
  if (s.files.receiver) s.files.receiver->abort_current_file();
}

}  // namespace molvex_host

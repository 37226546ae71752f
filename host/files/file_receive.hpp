#pragma once
// File reception on the "file" channel: the receiver (file_receiver.hpp) checks and buffers what
// the viewer sends, the writer thread "molvex-file-rx" (file_writer.hpp) saves it under a safe,
// unique name in the Downloads folder.
#include <memory>

#include "host/files/file_receiver.hpp"
#include "host/files/file_save_notices.hpp"
#include "host/files/file_writer.hpp"
#include "host/session/session_events.hpp"

namespace molvex_host {

struct HostSession;

struct FileState {
  // The writer goes after the receiver: its release drops what is still queued and lets the
  // thread end (waited for only briefly), deleting the file it had in hand.
  std::unique_ptr<FileWriter> writer;
  std::shared_ptr<FileReceiver> receiver;
  // When the host's user hears of a file not saved.
  SaveFailureNotices notices;
};

// At the start, once the channels exist: the writer thread and the receiver.
void start_file_receiver(HostSession& session);
// Every event of the "file" channel (open, close, text, binary).
void handle_file_event(HostSession& session, rtc::DataChannelEvent event);
void handle_file_writer(HostSession& session, FileWriterResult result);
// The session's cleanup, before anything else is released.
void abort_current_file(HostSession& session);

}  // namespace molvex_host

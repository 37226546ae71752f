#pragma once
// File reception on the "file" channel: the receiver checks and buffers what the viewer sends,
// the writer thread "molvex-file-rx" saves it under a safe, unique name in the Downloads folder.
#include <memory>

#include "host/session_events.hpp"

namespace molvex_host {

struct HostSession;
class FileReceiver;  // defined with the receiver

struct FileState {
  std::shared_ptr<FileReceiver> receiver;
};

// At the start, once the channels exist: the writer thread and the receiver.
void start_file_receiver(HostSession& session);
// Every event of the "file" channel (open, close, text, binary).
void handle_file_event(HostSession& session, rtc::DataChannelEvent event);
void handle_file_writer(HostSession& session, FileWriterResult result);
// The session's cleanup, before anything else is released.
void abort_current_file(HostSession& session);

}  // namespace molvex_host

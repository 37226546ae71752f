// File reception: filled in with the file receiver and its writer thread.
#include "host/file_receive.hpp"

#include "core/base/log.hpp"
#include "host/session_record.hpp"

namespace molvex_host {

class FileReceiver {};

void start_file_receiver(HostSession&) {}

void handle_file_event(HostSession& s, rtc::DataChannelEvent event) {
  if (std::holds_alternative<rtc::ChannelOpened>(event)) {
    molvex_core::log::info("molvex_host::file", "[host] file 通道已打开 {}", s.config.conn_id);
  }
}

void handle_file_writer(HostSession&, FileWriterResult) {}
void abort_current_file(HostSession&) {}

}  // namespace molvex_host

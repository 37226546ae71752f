#pragma once
// Clipboard sync: the host's clipboard is polled every second once ctrl is open, and the viewer's
// "clip" is written to it; `last_clip` stops a text from bouncing back to where it came from. The
// decisions are in clipboard_state.hpp; the clipboard itself is reached through the host
// callbacks on the blocking pool.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/clipboard/clipboard_state.hpp"
#include "host/ctrl/ctrl_table.hpp"
#include "host/session/session_events.hpp"

namespace molvex_host {

struct HostSession;

using ClipboardState = ClipboardSync;

// The session's writes to the host clipboard: one write runs at a time on the clipboard pool and
// one waits; a newer text replaces the waiting one (only the newest matters), so a flood of
// "clip" costs one job, not one per message. Shared with the job that runs it.
class ClipboardWriter : public std::enable_shared_from_this<ClipboardWriter> {
 public:
  using SetFn = std::function<void(const std::string& text)>;
  explicit ClipboardWriter(SetFn set) : set_(std::move(set)) {}

  void write(std::string text);
  // The session has ended: the waiting write is dropped and later ones are ignored.
  void close();
  // A write is running or waiting.
  bool busy() const;

 private:
  void run_one();

  SetFn set_;
  mutable std::mutex mutex_;
  std::optional<std::string> waiting_;
  bool running_ = false;
  bool closed_ = false;
};

// "clip" from the viewer.
void add_clipboard_handlers(CtrlTable& table);
// The ctrl channel opened: the initial read (when none was made yet).
void clipboard_on_ctrl_open(HostSession& session, SteadyTime now);
// The tick: the next poll when due.
void clipboard_tick(HostSession& session, SteadyTime now);
void handle_clipboard_read(HostSession& session, ClipboardRead read);
// The session has ended: no viewer text is written any more.
void clipboard_on_end(HostSession& session);

}  // namespace molvex_host

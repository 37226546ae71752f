// Clipboard sync, the session's side: the read and write jobs and the "clip" handler.
#include "host/clipboard/clipboard_sync.hpp"

#include "core/base/log.hpp"
#include "core/base/panic.hpp"
#include "host/session/blocking.hpp"
#include "host/session/session_record.hpp"

namespace molvex_host {
namespace {

constexpr std::string_view kClipboardSyncLog = "molvex_host::clipboard";

// The callback may block (the desktop's clipboard owner answers slowly): never on the session task.
void spawn_clipboard_read(HostSession& s, bool initial) {
  spawn_blocking(clipboard_pool(), [get = s.callbacks.clipboard_get, events = s.events, initial] {
    std::string text;
    try {
      if (get) text = get();
    } catch (...) {
      molvex_core::log::warn(kClipboardSyncLog, "[host] 读剪贴板出错：{}", molvex_core::panic_message(std::current_exception()));
    }
    events.post(ClipboardRead{std::move(text), initial});  // dropped when the session is gone
  });
}

}  // namespace

void ClipboardWriter::write(std::string text) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  waiting_ = std::move(text);
  if (running_) return;  // the running job takes it next
  running_ = true;
  spawn_blocking(clipboard_pool(), [self = shared_from_this()] { self->run_one(); });
}

void ClipboardWriter::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  waiting_.reset();
}

bool ClipboardWriter::busy() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// One write per job: a writer with more to do posts itself again behind the pool's other jobs
// instead of keeping a thread.
void ClipboardWriter::run_one() {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    if (!waiting_) {
      running_ = false;
      return;
    }
    text = std::move(*waiting_);
    waiting_.reset();
  }
  try {
    if (set_) set_(text);
  } catch (...) {
    molvex_core::log::warn(kClipboardSyncLog, "[host] 写剪贴板出错：{}", molvex_core::panic_message(std::current_exception()));
  }
  std::lock_guard lock(mutex_);
  if (!waiting_) {
    running_ = false;
    return;
  }
  spawn_blocking(clipboard_pool(), [self = shared_from_this()] { self->run_one(); });
}

void add_clipboard_handlers(CtrlTable& table) {
  table["clip"] = [](HostSession& s, const Json& message) -> boost::asio::awaitable<void> {
    auto text = message.find("text");
    if (text == message.end() || !text->is_string()) co_return;
    if (!apply_remote_clipboard(s.clipboard, text->get_ref<const std::string&>())) co_return;
    if (!s.clipboard_writer) s.clipboard_writer = std::make_shared<ClipboardWriter>(s.callbacks.clipboard_set);
    s.clipboard_writer->write(text->get<std::string>());
    co_return;
  };
}

void clipboard_on_ctrl_open(HostSession& s, SteadyTime now) {
  if (clip_on_ctrl_open(s.clipboard, now)) spawn_clipboard_read(s, true);
}

void clipboard_tick(HostSession& s, SteadyTime now) {
  if (clip_poll_due(s.clipboard, s.ctrl_open, now)) spawn_clipboard_read(s, false);
}

void clipboard_on_end(HostSession& s) {
  if (s.clipboard_writer) s.clipboard_writer->close();
}

void handle_clipboard_read(HostSession& s, ClipboardRead read) {
  auto reply = clip_on_read(s.clipboard, read.text, read.initial);
  // last_clip follows only a message that went out: an unsent text stays new.
  if (reply.clip && ctrl_send_json(s, *reply.clip)) clip_sent(s.clipboard, read.text);
  if (reply.toast) send_toast(s, *reply.toast);
}

}  // namespace molvex_host

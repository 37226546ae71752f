#include "core/base/named_thread.hpp"

#include "core/base/panic.hpp"
#include "core/base/thread_name.hpp"

namespace molvex_core {

NamedThread::NamedThread(std::string name, std::function<void(std::stop_token)> body)
    : name_(std::move(name)), panic_text_(std::make_shared<std::optional<std::string>>()) {
  thread_ = std::jthread([name = name_, slot = panic_text_, body = std::move(body)](std::stop_token stop) {
    set_thread_name(name);
    try {
      body(stop);
    } catch (...) {
      auto caught = std::current_exception();
      report_caught(caught);
      *slot = panic_message(caught);
    }
  });
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    name_ = std::move(other.name_);
    panic_text_ = std::move(other.panic_text_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::optional<std::string> NamedThread::join() {
  if (thread_.joinable()) thread_.join();
  if (!panic_text_) return std::nullopt;
  return *panic_text_;
}

}  // namespace molvex_core

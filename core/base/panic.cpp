#include "core/base/panic.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/thread_name.hpp"

namespace molvex_core {
namespace {

void write_fatal(std::string_view report) {
  log::write_line("FATAL", fmt::format("panic（线程 {}）: {}", current_thread_name(), report));
}

std::atomic<bool> g_hook_installed{false};
std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  if (auto caught = std::current_exception()) {
    report_caught(caught);
  } else {
    write_fatal("panicked at terminate: std::terminate without an exception");
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// What each fatal signal did before the hook: the default, or a checker's own report (ASan).
struct sigaction g_previous_action[NSIG];

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  // Not async-signal-safe, but the process is dying anyway: one best-effort line, then the
  // previous handling.
  static std::atomic<bool> once{false};
  if (!once.exchange(true)) write_fatal(fmt::format("fatal signal {} ({})", sig, strsignal(sig)));
  sigaction(sig, &g_previous_action[sig], nullptr);
  // A signal someone sent is delivered again now; a fault returns and repeats its instruction,
  // which reaches the previous handler with the real fault address.
  if (info == nullptr || info->si_code <= 0) raise(sig);
}

}  // namespace

void panic(const std::string& message, SourceLocation where) {
  write_fatal(panic_report(message, where));
  throw Panic(message, where);
}

std::string panic_message(const std::exception_ptr& caught) {
  if (!caught) return "未知错误";
  try {
    std::rethrow_exception(caught);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? std::string(s) : std::string("未知错误");
  } catch (...) {
    return "未知错误";
  }
}

std::string panic_report(std::string_view message, const SourceLocation& where) {
  return fmt::format("panicked at {}:{}:{}:\n{}", where.file_name(), where.line(), where.column(), message);
}

void report_caught(const std::exception_ptr& caught) {
  if (!caught) return;
  try {
    std::rethrow_exception(caught);
  } catch (const Panic&) {
    // panic() wrote its FATAL line when it was raised.
  } catch (...) {
    write_fatal(fmt::format("panicked at <exception>:\n{}", panic_message(caught)));
  }
}

void install_panic_hook() {
  if (g_hook_installed.exchange(true)) return;
  g_previous_terminate = std::set_terminate(on_terminate);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigaction(sig, &action, &g_previous_action[sig]);
  }
}

}  // namespace molvex_core

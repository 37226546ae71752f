#pragma once
// C++ has no panics; this is ours. `panic()` writes the FATAL log line at once (as a panic hook
// would) and throws `Panic`. Guards at every thread and callback boundary catch it, and any other
// exception, and turn it into text with `panic_message`. What no guard catches reaches the
// terminate handler installed by `install_panic_hook`, which writes the FATAL line and aborts.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#if __has_include(<source_location>)
#include <source_location>
#endif

namespace molvex_core {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// Clang 14 with this libstdc++ has no std::source_location (it lacks __builtin_source_location);
// both compilers have these builtins, which a default argument evaluates at the caller.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    where.function_ = function;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
#endif

class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, SourceLocation where)
      : std::runtime_error(message), where_(where) {}
  const SourceLocation& where() const { return where_; }

 private:
  SourceLocation where_;
};

[[noreturn]] void panic(const std::string& message,
                        SourceLocation where = SourceLocation::current());

// The text of a caught panic: the message of a Panic or std::exception, the string itself when a
// string was thrown, else "未知错误".
std::string panic_message(const std::exception_ptr& caught);

// "panicked at file:line:column:\nmessage", the standard text form of a panic report.
std::string panic_report(std::string_view message, const SourceLocation& where);

// Writes "panic（线程 {name}）: {report}" as a FATAL line for an exception that did not come from
// panic() (which has written its line already). Guards call it for what they catch.
void report_caught(const std::exception_ptr& caught);

// Runs body inside a guard. A caught panic or exception yields "{label}异常：{text}", which the
// caller logs under its own area tag and stores where it keeps errors. Nothing when body completed.
template <class F>
std::optional<std::string> guarded(std::string_view label, F&& body) noexcept {
  try {
    std::forward<F>(body)();
    return std::nullopt;
  } catch (...) {
    auto caught = std::current_exception();
    report_caught(caught);
    std::string text = std::string(label);
    text += "异常：";
    text += panic_message(caught);
    return text;
  }
}

// Installs the terminate handler and the fatal-signal handlers (SIGSEGV, SIGBUS, SIGFPE, SIGILL)
// that write the FATAL line before the default behaviour. Idempotent.
void install_panic_hook();

}  // namespace molvex_core

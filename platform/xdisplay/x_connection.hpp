#pragma once
// An Xlib connection owned by one thread at a time. Xlib's default handlers end the process on any
// protocol error and on a lost server; ours record the error on the connection it belongs to, so
// the owner can report it (a capture source turns it into its stop reason) and carry on.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <X11/Xlib.h>

namespace molvex_platform::xdisplay {

class XConnection {
 public:
  // Opens the display named by `name` (empty: $DISPLAY). Error text on failure.
  static std::unique_ptr<XConnection> open(const std::string& name, std::string* error);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* get() const { return display_; }
  // The first X error since the last take, e.g. "X 错误 BadMatch (request 130.4)".
  std::optional<std::string> take_error();
  // The server went away: every later call on this connection returns at once without effect.
  bool broken() const;
  // Runs `call`, waits until the server has handled its requests and returns the first X error they
  // caused (or the lost server). Errors of earlier requests stay for take_error.
  std::optional<std::string> trap_errors(const std::function<void()>& call);

  struct State;

 private:
  XConnection(Display* display, std::shared_ptr<State> state);
  Display* display_;
  std::shared_ptr<State> state_;
};

}  // namespace molvex_platform::xdisplay

#include "platform/xdisplay/x_connection.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace molvex_platform::xdisplay {

struct XConnection::State {
  std::mutex mutex;
  std::optional<std::string> error;
  bool broken = false;
  // While trap_errors runs: errors of requests from this serial on go to `trapped`.
  std::optional<unsigned long> trap_from;
  std::optional<std::string> trapped;
};

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::pair<Display*, std::shared_ptr<XConnection::State>>> entries;
  XErrorHandler previous = nullptr;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: handlers may run during exit
  return *r;
}

std::shared_ptr<XConnection::State> state_of(Display* display) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& [d, state] : r.entries) {
    if (d == display) return state;
  }
  return nullptr;
}

constexpr std::string_view kLostText = "X 服务器连接已断开";

void record(XConnection::State& state, std::string text, bool broken, unsigned long serial = 0) {
  std::lock_guard lock(state.mutex);
  bool trapped = !broken && state.trap_from && serial >= *state.trap_from;
  auto& slot = trapped ? state.trapped : state.error;
  if (!slot) slot = std::move(text);
  state.broken = state.broken || broken;
}

int on_x_error(Display* display, XErrorEvent* event) {
  auto state = state_of(display);
  if (!state) {
    // Someone else's connection (a toolkit's): leave it to the handler that was there before us.
    XErrorHandler previous = registry().previous;
    return previous ? previous(display, event) : 0;
  }
  char name[128] = {};
  XGetErrorText(display, event->error_code, name, sizeof name);
  record(*state,
         fmt::format("X 错误 {} (request {}.{})", name, static_cast<int>(event->request_code),
                     static_cast<int>(event->minor_code)),
         false, event->serial);
  return 0;
}

// Called first on a lost connection; returning is allowed since libX11 1.7 when an exit handler
// that returns is set on the display (below).
int on_io_error(Display*) { return 0; }

void on_io_exit(Display* display, void*) {
  if (auto state = state_of(display)) record(*state, std::string(kLostText), true);
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    registry().previous = XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
  });
}

}  // namespace

std::unique_ptr<XConnection> XConnection::open(const std::string& name, std::string* error) {
  install_handlers();
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) {
    if (error) *error = fmt::format("打开 X 显示 {} 失败", name.empty() ? "$DISPLAY" : name);
    return nullptr;
  }
  auto state = std::make_shared<State>();
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.entries.emplace_back(display, state);
  }
  XSetIOErrorExitHandler(display, on_io_exit, nullptr);
  return std::unique_ptr<XConnection>(new XConnection(display, std::move(state)));
}

XConnection::XConnection(Display* display, std::shared_ptr<State> state)
    : display_(display), state_(std::move(state)) {}

XConnection::~XConnection() {
  XCloseDisplay(display_);
  // By state, not by pointer: another thread may already have a new connection at this address.
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.entries, [this](const auto& e) { return e.second == state_; });
}

std::optional<std::string> XConnection::take_error() {
  std::lock_guard lock(state_->mutex);
  auto error = std::move(state_->error);
  state_->error.reset();
  return error;
}

bool XConnection::broken() const {
  std::lock_guard lock(state_->mutex);
  return state_->broken;
}

std::optional<std::string> XConnection::trap_errors(const std::function<void()>& call) {
  // By serial rather than a sync before the call: one round trip, and errors of earlier requests
  // that arrive during the sync below are still told apart.
  {
    std::lock_guard lock(state_->mutex);
    state_->trap_from = NextRequest(display_);
    state_->trapped.reset();
  }
  call();
  XSync(display_, False);
  std::lock_guard lock(state_->mutex);
  state_->trap_from.reset();
  auto caught = std::move(state_->trapped);
  state_->trapped.reset();
  if (!caught && state_->broken) caught = std::string(kLostText);
  return caught;
}

}  // namespace molvex_platform::xdisplay

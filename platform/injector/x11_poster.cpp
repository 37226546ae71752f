// The XTest backend of the event poster: the only place that turns desktop events into X requests.
#include "platform/injector/impl/x11_poster.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/log.hpp"
#include "platform/injector/held_input_record.hpp"
#include "platform/injector/impl/x_server_instance.hpp"
#include "platform/injector/impl/xtest_release.hpp"
#include "platform/injector/xkb_key_names.hpp"

namespace molvex_platform::injector {
namespace {

constexpr std::string_view kLogTarget = "molvex_platform::injector";

std::mutex records_mutex;
std::filesystem::path records_folder;  // set_held_input_record_folder
GuardNotice guard_notice;              // set_input_guard_notice

// A wheel event becomes one X button press and release per click; the viewer's deltas stay within
// 10000 px (about 208 clicks), so anything beyond this is a bad value, not a fast wheel.
constexpr std::int64_t kMaxClicksPerEvent = 256;

int round_to_int(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::lround(std::clamp(v, -32768.0, 32767.0)));  // X coordinates are 16-bit
}

struct XButton {
  unsigned int number;
  Bool press;
};

std::optional<XButton> x_button(PointerEventType type) {
  switch (type) {
    case PointerEventType::left_mouse_down: return XButton{1, True};
    case PointerEventType::left_mouse_up: return XButton{1, False};
    case PointerEventType::other_mouse_down: return XButton{2, True};
    case PointerEventType::other_mouse_up: return XButton{2, False};
    case PointerEventType::right_mouse_down: return XButton{3, True};
    case PointerEventType::right_mouse_up: return XButton{3, False};
    default: return std::nullopt;
  }
}

// Whether `pid` is a process this one started (and has not reaped).
bool is_child_of_this_process(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  char state = 0;
  long parent = 0;
  return std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == ::getpid();
}

}  // namespace

X11Poster::X11Poster(std::unique_ptr<xdisplay::XConnection> connection, std::filesystem::path guard_program,
                     std::filesystem::path record_folder, GuardNotice notice)
    : connection_(std::move(connection)) {
  if (!connection_) return;
  display_ = connection_->get();
  if (!guard_program.empty()) {
    // The guard checks it is on this server, and its record names it, so that the record is never
    // applied on a later server of the same display number.
    server_ = x_server_instance(display_).value_or("");
    if (server_.empty()) {
      molvex_core::log::warn(kLogTarget, "[input] 无法确定 X 服务器实例，按住的键不会记下留给下次启动抬起");
    }
    guard_ = std::make_unique<ReleaseGuard>(std::move(guard_program), DisplayString(display_), server_,
                                            std::move(record_folder), std::move(notice));
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  has_xtest_ = XTestQueryExtension(display_, &event_base, &error_base, &major, &minor);
  if (!has_xtest_) {
    molvex_core::log::warn(kLogTarget, "[input] X 显示没有 XTEST 扩展，无法注入键盘鼠标");
    return;
  }
  // Injected input must get through while another client holds a server grab.
  XTestGrabControl(display_, True);
  keymap_ = std::make_unique<X11Keymap>(display_);
  spares_ = std::make_unique<SpareKeycodes>(*connection_);
  XKeyboardState keyboard{};
  XGetKeyboardControl(display_, &keyboard);
  if (keyboard.global_auto_repeat == AutoRepeatModeOn) {
    for (unsigned int keycode = 0; keycode < 256; ++keycode) {
      if (keyboard.auto_repeats[keycode / 8] & (1u << (keycode % 8))) repeating_.set(keycode);
    }
  }
}

X11Poster::~X11Poster() {
  if (!connection_ || connection_->broken()) return;
  // Normally the input worker has released everything by now; nothing stays pressed either way,
  // and the guard, told that nothing is held, ends without injecting.
  release_everything();
  if (spares_) spares_->restore_due(true);
  XSync(display_, False);
  report_errors();
}

void X11Poster::post_pointer(const PointerEvent& event) {
  if (!ready()) return;
  int x = round_to_int(event.position.x), y = round_to_int(event.position.y);
  // A button event goes where the desktop event says, as a real click at that point would.
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  if (auto button = x_button(event.type)) {
    HeldInput held = held_;
    const auto bit = static_cast<std::uint8_t>(1u << (button->number - 1));
    if (button->press) {
      held.buttons |= bit;
      set_held(held);
      XTestFakeButtonEvent(display_, button->number, True, CurrentTime);
    } else {
      held.buttons &= static_cast<std::uint8_t>(~bit);
      XTestFakeButtonEvent(display_, button->number, False, CurrentTime);
      XFlush(display_);
      set_held(held);
    }
  }
  XFlush(display_);
}

void X11Poster::post_scroll(const ScrollEvent& event) {
  if (!ready()) return;
  press_wheel(vertical_.add(event.wheel1), 4, 5);
  press_wheel(horizontal_.add(event.wheel2), 6, 7);
  XFlush(display_);
}

void X11Poster::post_key(const KeyEvent& event) {
  if (!ready()) return;
  auto name = xkb_key_name(event.code);
  if (!name) return;
  auto keycode = keymap_->keycode(*name);
  if (!keycode) return;
  // The viewer repeats a held key itself. A key the server would also repeat is therefore pressed
  // and released at once, so the server never repeats it on top (nor while a late release is on
  // its way); its own release is then a no-op. Keys that do not repeat (modifiers) are held.
  // Nothing of the user's keyboard settings is changed.
  if (event.down) {
    if (repeating_.test(*keycode)) {
      XTestFakeKeyEvent(display_, *keycode, True, CurrentTime);
      XTestFakeKeyEvent(display_, *keycode, False, CurrentTime);
    } else {
      HeldInput held = held_;
      held.keys.set(*keycode);
      set_held(held);
      XTestFakeKeyEvent(display_, *keycode, True, CurrentTime);
    }
  } else {
    if (!held_.keys.test(*keycode)) return;
    HeldInput held = held_;
    held.keys.reset(*keycode);
    XTestFakeKeyEvent(display_, *keycode, False, CurrentTime);
    XFlush(display_);
    set_held(held);
  }
  XFlush(display_);
}

bool X11Poster::type_character(char32_t ch) {
  if (!usable()) return false;
  return spares_->type_keysym(keysym_for_character(ch));
}

std::optional<Point> X11Poster::pointer_location() {
  if (!connection_ || connection_->broken()) return std::nullopt;
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &win_x, &win_y,
                     &mask)) {
    return std::nullopt;
  }
  return Point{static_cast<double>(root_x), static_cast<double>(root_y)};
}

bool X11Poster::process_trusted() { return connection_ && has_xtest_; }

bool X11Poster::usable() {
  if (!has_xtest_) return false;
  report_errors();
  return !connection_->broken();
}

// Every posting entry point also gives back spare keycodes whose typing is long enough ago.
bool X11Poster::ready() {
  if (!usable()) return false;
  spares_->restore_due();
  if (guard_ && guard_->take_identity_lost()) mend_server_identity();
  return true;
}

// A guard found the server's identity changed or gone, which only a client can do: this live
// connection shows the server is the one the identity was read from, so it is put back, and the
// next guard (and the records) work again.
void X11Poster::mend_server_identity() {
  if (server_.empty()) return;
  if (read_x_server_instance(display_) == server_) return;
  const Atom property = XInternAtom(display_, kServerInstanceProperty, False);
  if (property == None) return;
  XChangeProperty(display_, DefaultRootWindow(display_), property, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(server_.data()), static_cast<int>(server_.size()));
  XFlush(display_);
  molvex_core::log::warn(kLogTarget, "[input] X 服务器标识 {} 被其他程序改动或删除，已恢复", kServerInstanceProperty);
}

// A failed request is logged and posting goes on; once the server is gone nothing is posted.
void X11Poster::report_errors() {
  if (auto error = connection_->take_error()) {
    molvex_core::log::warn(kLogTarget, "[input] 注入键盘鼠标出错：{}", *error);
  }
  if (connection_->broken() && !lost_reported_) {
    lost_reported_ = true;
    molvex_core::log::warn(kLogTarget, "[input] X 服务器连接已断开，停止注入键盘鼠标");
  }
}

void X11Poster::set_held(const HeldInput& held) {
  if (held == held_) return;
  held_ = held;
  if (guard_) guard_->update(held_);
}

void X11Poster::release_everything() {
  if (held_.empty() || !usable()) return;
  release_through_xtest(display_, held_);
  set_held({});
}

void X11Poster::press_wheel(std::int64_t clicks, unsigned int positive_button, unsigned int negative_button) {
  unsigned int button = clicks > 0 ? positive_button : negative_button;
  std::int64_t n = std::min(clicks < 0 ? -clicks : clicks, kMaxClicksPerEvent);
  for (std::int64_t i = 0; i < n; ++i) {
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
  }
}

void set_held_input_record_folder(std::filesystem::path folder) {
  std::lock_guard lock(records_mutex);
  records_folder = std::move(folder);
}

void set_input_guard_notice(GuardNotice notice) {
  std::lock_guard lock(records_mutex);
  guard_notice = std::move(notice);
}

std::unique_ptr<EventPoster> open_event_poster() {
  auto connection = xdisplay::XConnection::open("", nullptr);
  if (!connection) molvex_core::log::warn(kLogTarget, "[input] 无法打开 X 显示，无法注入键盘鼠标");
  std::filesystem::path folder;
  GuardNotice notice;
  {
    std::lock_guard lock(records_mutex);
    folder = records_folder;
    notice = guard_notice;
  }
  return std::make_unique<X11Poster>(std::move(connection), release_guard_program(), std::move(folder),
                                     std::move(notice));
}

std::size_t release_input_left_held(const std::filesystem::path& record_folder) {
  if (record_folder.empty()) return 0;
  // The records name their guard's process: one this process started is live and not ours to
  // touch here; any other is left from an earlier run.
  std::vector<std::filesystem::path> records;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(record_folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kHeldInputRecordPrefix)) continue;
    const long guard = std::strtol(name.c_str() + kHeldInputRecordPrefix.size(), nullptr, 10);
    if (guard > 0 && is_child_of_this_process(static_cast<pid_t>(guard))) continue;
    records.push_back(entry.path());
  }
  if (records.empty()) return 0;
  auto connection = xdisplay::XConnection::open("", nullptr);
  if (!connection) return 0;
  Display* display = connection->get();
  // Only records of this very server: one of an earlier server on the same display (gone in an X
  // crash or a logout, with the keys it held) would lift keys the user holds now. A server that
  // has no identity was given none by any host, so no record is of it.
  const std::optional<std::string> server = read_x_server_instance(display);
  HeldInput recorded;
  for (const auto& path : records) {
    auto record = read_held_input_record(path);
    if (record && record->display == DisplayString(display) && server && record->server == *server) {
      recorded.keys |= record->held.keys;
      recorded.buttons |= record->held.buttons;
    }
    ::unlink(path.c_str());
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) return 0;
  // What the dead host recorded and the server still shows held: anything else is someone's.
  const HeldInput before = both_held(recorded, server_held_input(display));
  if (before.empty()) return 0;
  release_through_xtest(display, before);
  XSync(display, False);
  if (connection->broken()) return 0;
  const HeldInput after = server_held_input(display);
  return (before.keys & ~after.keys).count() +
         std::bitset<8>(static_cast<unsigned>(before.buttons & ~after.buttons)).count();
}

}  // namespace molvex_platform::injector

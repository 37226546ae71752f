#pragma once
// The XTest backend of the event poster. Its X connection is a shared XConnection, so X errors of
// its requests land on it (and are logged) however many other X users the process has. What it
// holds pressed is known to a release guard process, which lifts it if this process dies; the
// poster itself releases whatever it still holds when it is destroyed.
#include <bitset>
#include <filesystem>
#include <memory>

#include "platform/injector/event_poster.hpp"
#include "platform/injector/wheel_accumulator.hpp"
#include "platform/xdisplay/x_connection.hpp"
#include "platform/injector/impl/release_guard.hpp"
#include "platform/injector/impl/spare_keycodes.hpp"
#include "platform/injector/impl/x11_keymap.hpp"

namespace molvex_platform::injector {

class X11Poster final : public EventPoster {
 public:
  // A null connection posts nothing and reports itself untrusted. guard_program: the release
  // guard to start when something is held (empty: none); record_folder: where it keeps its record.
  // notice: told when the guard cannot be kept running (release_guard.hpp).
  X11Poster(std::unique_ptr<xdisplay::XConnection> connection, std::filesystem::path guard_program,
            std::filesystem::path record_folder = {}, GuardNotice notice = {});
  ~X11Poster() override;

  void post_pointer(const PointerEvent& event) override;
  void post_scroll(const ScrollEvent& event) override;
  void post_key(const KeyEvent& event) override;
  bool type_character(char32_t ch) override;
  std::optional<Point> pointer_location() override;
  bool process_trusted() override;

  xdisplay::XConnection* connection() { return connection_.get(); }

 private:
  // Reports the X errors read since the last call; false once nothing can be posted.
  bool usable();
  bool ready();
  void report_errors();
  void press_wheel(std::int64_t clicks, unsigned int positive_button, unsigned int negative_button);
  // Records what is held and tells the guard. A press is recorded before it is sent and a release
  // after it is flushed: dying in between leaves the guard releasing something already up, never
  // missing something still down.
  void set_held(const HeldInput& held);
  void release_everything();
  void mend_server_identity();

  std::unique_ptr<xdisplay::XConnection> connection_;
  Display* display_ = nullptr;
  bool has_xtest_ = false;
  bool lost_reported_ = false;
  std::string server_;  // the X server's identity as this poster read it (empty: none)
  std::bitset<256> repeating_;  // keycodes the server auto-repeats, read when the poster opens
  HeldInput held_;              // keys and buttons this poster pressed and has not released
  std::unique_ptr<X11Keymap> keymap_;
  std::unique_ptr<SpareKeycodes> spares_;
  WheelAccumulator vertical_;
  WheelAccumulator horizontal_;
  std::unique_ptr<ReleaseGuard> guard_;
};

}  // namespace molvex_platform::injector

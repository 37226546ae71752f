/*
 * Builds display snapshots for one named X display, opening a new connection on every call. It
 * first checks MIT-SHM to decide capture access, then reads the RandR monitors through the reader
 * shared with capture.
 */
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include "platform/display/display.hpp"
#include "platform/display/x11_monitors.hpp"
#include "platform/xdisplay/x_connection.hpp"

namespace molvex_platform::display {

namespace {

class X11DisplayProvider final : public DisplayProvider {
 public:
  explicit X11DisplayProvider(std::string name) : name_(std::move(name)) {}

  DisplaySnapshot snapshot(std::size_t max_monitors) override {
    DisplaySnapshot snap;
    auto connection = xdisplay::XConnection::open(name_, nullptr);
    // Screen capture is possible when the display opens and shares images through MIT-SHM.
    if (!connection || !XShmQueryExtension(connection->get())) return snap;
    snap.capture_access = true;
    auto monitors = read_x11_monitors(connection->get(), max_monitors);
    // A failed read, or a connection that broke during it, still returns capture_access true but
    // no monitor list, so the caller sees the list as unreadable.
    if (!monitors || connection->broken()) return snap;
    snap.monitors = std::move(monitors->monitors);
    snap.main_id = monitors->main_id;
    return snap;
  }

 private:
  std::string name_;
};

}  // namespace

std::unique_ptr<DisplayProvider> make_x11_display_provider(std::string display_name) {
  return std::make_unique<X11DisplayProvider>(std::move(display_name));
}

}  // namespace molvex_platform::display

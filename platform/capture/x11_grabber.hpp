#pragma once
// One grab of a monitor's area through MIT-SHM and its conversion to NV12 at the stream size.
// Used by the stream thread (and by the benchmark); one thread at a time.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/capture/capture.hpp"

namespace molvex_platform::capture {

class X11Grabber {
 public:
  // Error text on failure.
  static std::unique_ptr<X11Grabber> create(const std::string& display_name, const ShareableDisplay& display,
                                            const StreamConfig& config, std::string* error);
  ~X11Grabber();
  X11Grabber(const X11Grabber&) = delete;
  X11Grabber& operator=(const X11Grabber&) = delete;

  // Grabs and converts into `out` (of the stream size). False on an X error: see take_error().
  // With `previous` (the picture of the last grab, the same size) and the screen watched, only the
  // rectangles drawn on since the last grab are grabbed and converted; what `out` held is brought up
  // to `previous` by copying what changed since (all of it when that is not known). An unscaled
  // stream only; a scaled one grabs everything. Either way `out` gets a new number, and after a
  // partial grab its origin says what changed since `previous` and a few pictures before it.
  bool grab(PixelBuffer& out, const PixelBuffer* previous = nullptr);
  // Asks the server to report drawing on the grabbed area (DAMAGE). False when the server cannot:
  // the caller then grabs on a fixed pace. Once is enough: a grabber kept for the next stream
  // goes on watching.
  bool watch_changes();
  // A round trip to the server: false when it has gone away or an error is pending (a grabber kept
  // between streams is looked at before it is used again).
  bool usable();
  // What the grabber was made for.
  const ShareableDisplay& display() const;
  const StreamConfig& config() const;
  // The connection's descriptor: readable when the server has sent something.
  int connection_fd() const;
  // Reads what the server has sent, without waiting: true when the grabbed area was drawn on since
  // the last call. Changes made after this call are reported by the next one. The rectangles drawn
  // on are kept for the next grab.
  bool take_changes();
  // The server has gone away.
  bool broken() const;
  std::optional<std::string> take_error();
  // Set when the colour matrix could not be applied.
  const std::optional<std::string>& color_matrix_error() const;
  // What the last grab took: the time spent in the X server's copies (the rest of it is the
  // conversion), the rectangles grabbed (0: the whole monitor), for the frame trace.
  struct GrabCost {
    std::chrono::nanoseconds server{0};
    std::size_t rects = 0;
  };
  GrabCost last_grab_cost() const;

  struct State;

 private:
  explicit X11Grabber(std::unique_ptr<State> state);
  bool grab_rect(const PixelRect& r, PixelBuffer& out);
  std::unique_ptr<State> state_;
};

// Lists the XRandR monitors as shareable displays.
std::variant<std::vector<ShareableDisplay>, std::string> x11_shareable_displays(const std::string& display_name);

}  // namespace molvex_platform::capture

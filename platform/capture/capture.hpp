#pragma once
// The screen-capture service: which displays can be captured, and a stream of NV12 frames of one of
// them, scaled to a requested size and paced at a frame-rate cap. No X11 types here.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/capture/pixel_buffer.hpp"

namespace molvex_platform::capture {

struct ShareableDisplay {
  std::uint32_t display_id = 0;  // the same id the display list gives
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

struct StreamConfig {
  std::uint32_t width = 0, height = 0;  // output size, even
  std::uint32_t fps = 1;                // 1..60
  bool bt709 = true;                    // colour matrix for the RGB to YUV conversion
};

struct StreamHandlers {
  // Each picture, on the stream's own thread, one call at a time. May get null when a picture
  // could not be produced (nothing to deliver this time).
  std::function<void(PixelBufferRef)> on_sample;
  // The stream ended by itself (an X error, the server gone); no sample follows.
  std::function<void(const std::string& reason)> on_stopped;
  // The stream's own thread panicked ("抓屏线程异常：..."); no sample follows.
  std::function<void(const std::string& message)> on_failed;
};

class ScreenStream {
 public:
  // Ends the stream if still running and waits for its thread: no handler runs after this.
  virtual ~ScreenStream() = default;
  // Stops delivery; an error text when the stream could not be stopped.
  virtual std::optional<std::string> stop() = 0;
  // A picture as soon as the frame-rate cap allows, whether the screen changed or not (someone
  // has just started to watch). Any thread; returns at once.
  virtual void request_frame() {}
};

enum class StartStage { create, start };

struct StartError {
  StartStage stage = StartStage::create;
  std::string text;
};

struct StartedStream {
  std::unique_ptr<ScreenStream> stream;
  std::optional<std::string> color_matrix_error;  // the matrix was refused; the default one is used
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  virtual std::variant<std::vector<ShareableDisplay>, std::string> shareable_displays() = 0;
  // Blocks until the stream runs or failed.
  virtual std::variant<StartedStream, StartError> start(const ShareableDisplay& display,
                                                        const StreamConfig& config, StreamHandlers handlers) = 0;
};

// MIT-SHM capture of the X display `display_name` (empty: $DISPLAY).
std::unique_ptr<ScreenCapture> make_x11_screen_capture(std::string display_name = {});

}  // namespace molvex_platform::capture

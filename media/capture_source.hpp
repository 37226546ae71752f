#pragma once
// A capture source: one display as a stream of NV12 frames handed to a frame sink.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "media/captured_frame.hpp"
#include "media/display_info.hpp"
#include "platform/capture/capture.hpp"

namespace molvex_media {

struct CaptureContext;

class CaptureSource {
 public:
  // Stops the stream and waits for it: the sink is not called once this returns. Not to be
  // destroyed from inside its own sink.
  ~CaptureSource();
  CaptureSource(const CaptureSource&) = delete;
  CaptureSource& operator=(const CaptureSource&) = delete;

  std::pair<std::uint32_t, std::uint32_t> size() const { return {width_, height_}; }
  // Why the platform stopped the stream, once it did.
  std::optional<std::string> stop_reason() const;
  // Set when a callback or the capture thread threw: why the source stopped working.
  std::optional<std::string> error() const;
  std::string name() const { return "X11"; }
  // A new picture soon, even of a still screen (the viewer has just connected).
  void request_frame();

  CaptureSource(std::unique_ptr<molvex_platform::capture::ScreenStream> stream,
                std::shared_ptr<CaptureContext> context, std::uint32_t width, std::uint32_t height);

 private:
  std::unique_ptr<molvex_platform::capture::ScreenStream> stream_;
  std::shared_ptr<CaptureContext> context_;
  std::uint32_t width_, height_;
};

using CaptureStart = std::variant<std::unique_ptr<CaptureSource>, std::string>;

// Starts capturing `display` at fit_capture_size(pixel size, max_width) (0: no limit), at most
// clamp(fps, 1, 60) frames per second. Blocks until the stream runs; an error text otherwise.
CaptureStart start_capture(const DisplayInfo& display, std::uint32_t max_width, std::uint32_t fps, FrameSink sink,
                           molvex_platform::capture::ScreenCapture& capture);
// The same on the desktop's own screen.
CaptureStart start_capture(const DisplayInfo& display, std::uint32_t max_width, std::uint32_t fps, FrameSink sink);

}  // namespace molvex_media

#pragma once
// A scripted capture service: the test lists the displays, decides whether starting fails, and
// pushes samples or a system stop through the stream it handed out. A stream whose stop is made to
// fail keeps its handlers, as a framework that failed to stop may go on calling them.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/capture/capture.hpp"

namespace molvex_platform::capture {

struct FakeStreamState {
  std::mutex mutex;
  StreamHandlers handlers;
  StreamConfig config;
  ShareableDisplay display;
  bool running = false;
  bool stop_fails = false;
  int stop_calls = 0;
  int frame_requests = 0;  // request_frame() calls; the test pushes the picture itself
  bool destroyed = false;

  // Delivers like the stream's thread would; false when no handler is left to call.
  bool push(PixelBufferRef buffer);
  bool system_stop(const std::string& reason);
  bool thread_panic(const std::string& message);
};

class FakeScreenCapture final : public ScreenCapture {
 public:
  std::variant<std::vector<ShareableDisplay>, std::string> displays = std::vector<ShareableDisplay>{};
  std::optional<StartError> start_error;
  std::optional<std::string> color_matrix_error;
  bool next_stop_fails = false;
  std::shared_ptr<FakeStreamState> last;  // the last stream started

  std::variant<std::vector<ShareableDisplay>, std::string> shareable_displays() override { return displays; }
  std::variant<StartedStream, StartError> start(const ShareableDisplay& display, const StreamConfig& config,
                                                StreamHandlers handlers) override;
};

}  // namespace molvex_platform::capture

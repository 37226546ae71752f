/*
 * Implements the scripted capture service. start puts the handlers, config and display into one
 * shared state, which both the returned stream and the test's `last` hold. push, system_stop and
 * thread_panic run that state's callbacks the way the stream's thread would. The stream counts
 * stop and request_frame calls. When it is destroyed it drops the handlers only if it is no longer
 * running, so a stream whose stop failed keeps delivering.
 */
#include "platform/capture/testing/fake_capture.hpp"

namespace molvex_platform::capture {

namespace {

class FakeScreenStream final : public ScreenStream {
 public:
  explicit FakeScreenStream(std::shared_ptr<FakeStreamState> state) : state_(std::move(state)) {}
  ~FakeScreenStream() override {
    std::lock_guard lock(state_->mutex);
    state_->destroyed = true;
    if (!state_->running) state_->handlers = {};
  }
  std::optional<std::string> stop() override {
    std::lock_guard lock(state_->mutex);
    ++state_->stop_calls;
    if (state_->stop_fails) return std::string("fake stop failure");
    state_->running = false;
    return std::nullopt;
  }
  void request_frame() override {
    std::lock_guard lock(state_->mutex);
    ++state_->frame_requests;
  }

 private:
  std::shared_ptr<FakeStreamState> state_;
};

}  // namespace

bool FakeStreamState::push(PixelBufferRef buffer) {
  StreamHandlers h;
  {
    std::lock_guard lock(mutex);
    h = handlers;
  }
  if (!h.on_sample) return false;
  h.on_sample(std::move(buffer));
  return true;
}

bool FakeStreamState::system_stop(const std::string& reason) {
  StreamHandlers h;
  {
    std::lock_guard lock(mutex);
    h = handlers;
  }
  if (!h.on_stopped) return false;
  h.on_stopped(reason);
  return true;
}

bool FakeStreamState::thread_panic(const std::string& message) {
  StreamHandlers h;
  {
    std::lock_guard lock(mutex);
    h = handlers;
  }
  if (!h.on_failed) return false;
  h.on_failed(message);
  return true;
}

std::variant<StartedStream, StartError> FakeScreenCapture::start(const ShareableDisplay& display,
                                                                 const StreamConfig& config,
                                                                 StreamHandlers handlers) {
  // A scripted start error returns before any state is made, so `last` still points at the
  // previous stream.
  if (start_error) return *start_error;
  auto state = std::make_shared<FakeStreamState>();
  state->handlers = std::move(handlers);
  state->config = config;
  state->display = display;
  state->running = true;
  state->stop_fails = next_stop_fails;
  last = state;
  StartedStream started;
  started.stream = std::make_unique<FakeScreenStream>(state);
  started.color_matrix_error = color_matrix_error;
  return started;
}

}  // namespace molvex_platform::capture

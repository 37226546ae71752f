#pragma once
// An injector that records each call as a short line ("move 10 20", "button 0 down 2", "scroll 1 -120",
// "key KeyA down") and can be told to fail. The recording is shared with the test.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input/input_injector.hpp"

namespace molvex_input {

struct InjectorRecording {
  std::vector<std::string> calls;
  std::optional<std::string> permission_text;  // what check_permission answers
  // Called with each line before it is recorded; throw from it to simulate a failing injection.
  std::function<void(const std::string& call)> before_call;
};

class RecordingInjector final : public InputInjector {
 public:
  explicit RecordingInjector(std::shared_ptr<InjectorRecording> recording) : recording_(std::move(recording)) {}

  void move_to(double x, double y) override;
  void button(std::uint8_t button, bool down, std::uint8_t clicks) override;
  void scroll(std::int32_t dx, std::int32_t dy) override;
  void key(const KeyDescriptor& descriptor, bool down) override;
  std::optional<std::string> check_permission() override;

 private:
  void record(std::string call);
  std::shared_ptr<InjectorRecording> recording_;
};

// A factory for the worker that hands out injectors over one recording.
InjectorFactory recording_injector_factory(std::shared_ptr<InjectorRecording> recording);

}  // namespace molvex_input

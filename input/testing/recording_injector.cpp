/*
 * Test double for InputInjector. Each call is formatted as one short line and passed to record,
 * which runs the shared before_call hook first and then appends the line, so a hook that throws
 * leaves that call unrecorded. The factory gives every injector it makes the same
 * InjectorRecording, so a test can read the calls after the worker has ended.
 */
#include "input/testing/recording_injector.hpp"

#include <fmt/format.h>

namespace molvex_input {

void RecordingInjector::record(std::string call) {
  if (recording_->before_call) recording_->before_call(call);
  recording_->calls.push_back(std::move(call));
}

void RecordingInjector::move_to(double x, double y) { record(fmt::format("move {} {}", x, y)); }

void RecordingInjector::button(std::uint8_t button, bool down, std::uint8_t clicks) {
  record(fmt::format("button {} {} {}", button, down ? "down" : "up", clicks));
}

void RecordingInjector::scroll(std::int32_t dx, std::int32_t dy) { record(fmt::format("scroll {} {}", dx, dy)); }

void RecordingInjector::key(const KeyDescriptor& descriptor, bool down) {
  record(fmt::format("key {} {}", descriptor.code, down ? "down" : "up"));
}

std::optional<std::string> RecordingInjector::check_permission() {
  // Not recorded as a call: the worker asks before every event, which would drown the script.
  return recording_->permission_text;
}

InjectorFactory recording_injector_factory(std::shared_ptr<InjectorRecording> recording) {
  return [recording] { return std::make_unique<RecordingInjector>(recording); };
}

}  // namespace molvex_input

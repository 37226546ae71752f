#pragma once
// A poster that records every event instead of posting it. The recording is shared, so a test keeps
// reading it after handing the poster to an injector.
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "platform/injector/event_poster.hpp"

namespace molvex_platform::injector {

struct TypedCharacter {
  char32_t ch = 0;
  bool operator==(const TypedCharacter&) const = default;
};

using PostedEvent = std::variant<PointerEvent, ScrollEvent, KeyEvent, TypedCharacter>;

struct PosterRecording {
  std::vector<PostedEvent> events;
  std::optional<Point> pointer;  // what pointer_location answers
  bool trusted = true;           // what process_trusted answers
  int trust_checks = 0;          // calls of process_trusted
};

class RecordingPoster final : public EventPoster {
 public:
  explicit RecordingPoster(std::shared_ptr<PosterRecording> recording) : recording_(std::move(recording)) {}

  void post_pointer(const PointerEvent& event) override { recording_->events.emplace_back(event); }
  void post_scroll(const ScrollEvent& event) override { recording_->events.emplace_back(event); }
  void post_key(const KeyEvent& event) override { recording_->events.emplace_back(event); }
  bool type_character(char32_t ch) override {
    recording_->events.emplace_back(TypedCharacter{ch});
    return true;
  }
  std::optional<Point> pointer_location() override { return recording_->pointer; }
  bool process_trusted() override {
    ++recording_->trust_checks;
    return recording_->trusted;
  }

 private:
  std::shared_ptr<PosterRecording> recording_;
};

}  // namespace molvex_platform::injector

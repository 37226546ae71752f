// Text messages on the host's ctrl and input channels come straight from the viewer. Whatever is
// read must give replies and log texts that serialise, and a "ping" is answered with its own "ts".
// The same bytes, cut at each newline, are also a burst of input messages through the checks into
// the worker's queue: however many arrive, the queue stays within its bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/json_read.hpp"
#include "host/ctrl/ctrl_message.hpp"
#include "host/input/input_messages.hpp"
#include "input/input_queue.hpp"

using namespace molvex_host;

namespace {

void feed_burst(std::string_view bytes) {
  auto [sender, receiver] = molvex_input::make_input_queue();
  InputMoveState moves;
  molvex_media::DisplayInfo display;
  display.width = 1920;
  display.height = 1080;
  display.pixel_width = 1920;
  display.pixel_height = 1080;
  bool from_input = false;
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    const std::string_view line = bytes.substr(0, end);
    bytes = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);
    from_input = !from_input;
    auto message = parse_ctrl_message(line);
    if (!message) continue;
    for (auto& event : input_events_from_message(moves, *message, from_input)) {
      auto platform = input_platform(event, *message, "win");
      (void)sender.send(input_msg_for(std::move(event), std::move(platform), display));
    }
  }
  std::size_t count = 0, weight = 0;
  molvex_input::InputMsg taken;
  while (receiver.try_recv(taken) == molvex_input::InputReceiver::Status::message) {
    ++count;
    weight += molvex_input::input_weight(taken);
    if (const auto* combo = std::get_if<molvex_input::Combo>(&taken.event)) {
      if (combo->keys.size() > molvex_input::kMaxComboKeys) __builtin_trap();
    }
  }
  if (count > molvex_input::kMaxQueuedInputs || weight > molvex_input::kMaxQueuedInputWeight) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  feed_burst(text);
  auto message = parse_ctrl_message(text);
  // The inbox's peer messages take the same reader: the answer and hangup fields.
  if (auto any = molvex_core::json_read(text); any && any->is_object()) {
    (void)answer_sdp(*any);
    auto reason = hangup_reason(*any);
    if (reason.empty()) __builtin_trap();
  }
  if (!message) return 0;
  const auto& kind = (*message)["t"].get_ref<const std::string&>();
  if (kind == "ping") {
    auto pong = pong_for(*message);
    auto back = parse_ctrl_message(ctrl_text(pong));
    if (!back || (*back)["t"] != "pong") __builtin_trap();
  }
  auto line = message->find("line");
  if (line != message->end() && line->is_string()) {
    auto cut = truncate_text(line->get_ref<const std::string&>(), 400);
    for (unsigned char c : cut) {
      if (c < 0x20 || c == 0x7F) __builtin_trap();
    }
  }
  (void)ctrl_text(*message);
  return 0;
}

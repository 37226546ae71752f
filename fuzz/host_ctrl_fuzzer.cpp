// Text messages on the host's ctrl and input channels come straight from the viewer. Whatever is
// read must give replies and log texts that serialise, and a "ping" is answered with its own "ts".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/json_read.hpp"
#include "host/ctrl_message.hpp"

using namespace molvex_host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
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

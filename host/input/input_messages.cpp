/*
 * Turns the viewer's JSON input messages into events for the input worker, with one InputMoveState
 * per session carried from call to call. Pointer moves go to take_move, which counts them, drops
 * late ones by their "q" sequence and holds back "input" moves while a button is down. Every other
 * kind goes through build_event, and a press, release or wheel step is wrapped with the moves that
 * put the pointer where it belongs. input_platform picks the remap platform, and input_msg_for
 * adds the display geometry.
 */
#include "host/input/input_messages.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "host/files/file_messages.hpp"

namespace molvex_host {
namespace {

using Json = nlohmann::ordered_json;
using namespace molvex_input;

// Null when the key is absent, so each caller checks presence and type through one pointer.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<double> finite_number(const Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  double d = value->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// A JSON number written without fraction or exponent, not negative.
std::optional<std::uint64_t> plain_unsigned(const Json* value) {
  // Floats such as 2.0 are refused. Unsigned values are read as unsigned, so values above the
  // int64 range stay intact.
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  auto v = value->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::optional<InputEvent> build_event(const std::string& t, const Json& message) {
  if (t == "release-all") return ReleaseAll{};
  if (t == "combo") {
    const Json* keys = member(message, "keys");
    if (!keys || !keys->is_array()) return std::nullopt;
    Combo combo;
    for (const Json& item : *keys) {
      // Non-string entries are skipped. One empty or over-long code, or one code past
      // kMaxComboKeys, refuses the whole combo.
      if (!item.is_string()) continue;
      const auto& code = item.get_ref<const std::string&>();
      std::size_t n = char_count(code);
      if (n == 0 || n > 64 || combo.keys.size() == kMaxComboKeys) return std::nullopt;
      combo.keys.push_back(code);
    }
    if (combo.keys.empty()) return std::nullopt;
    return combo;
  }
  if (t == "mm") {
    auto x = finite_number(member(message, "x"));
    auto y = finite_number(member(message, "y"));
    if (!x || !y) return std::nullopt;
    return MouseMove{std::clamp(*x, 0.0, 1.0), std::clamp(*y, 0.0, 1.0)};
  }
  if (t == "wh") {
    // A missing or non-finite delta counts as 0, and each delta is pinned to ±10000, so dx 25000
    // becomes 10000.
    double dx = std::clamp(finite_number(member(message, "dx")).value_or(0), -10000.0, 10000.0);
    double dy = std::clamp(finite_number(member(message, "dy")).value_or(0), -10000.0, 10000.0);
    if (dx == 0 && dy == 0) return std::nullopt;
    return Wheel{dx, dy};
  }
  if (t == "kd" || t == "ku") {
    const Json* code = member(message, "code");
    if (!code || !code->is_string()) return std::nullopt;
    std::size_t n = char_count(code->get_ref<const std::string&>());
    if (n == 0 || n > 64) return std::nullopt;
    return Key{code->get<std::string>(), t == "kd"};
  }
  if (t == "md" || t == "mu") {
    auto b = plain_unsigned(member(message, "b"));
    // Only buttons 0 to 2 pass, which keeps 1u << button within the three low bits of
    // buttons_down.
    if (!b || *b > 2) return std::nullopt;
    std::uint8_t clicks = 1;
    if (t == "md") {
      auto n = plain_unsigned(member(message, "n"));
      // Any other count on a press, or none, means a single click.
      if (n && (*n == 2 || *n == 3)) clicks = static_cast<std::uint8_t>(*n);
    }
    return MouseButton{static_cast<std::uint8_t>(*b), t == "md", clicks};
  }
  return std::nullopt;
}

bool same_place(const std::optional<MouseMove>& a, const MouseMove& b) { return a && a->x == b.x && a->y == b.y; }

std::vector<InputEvent> take_move(InputMoveState& state, const Json& message, bool from_input_channel) {
  // Counted before any check, so the counters include malformed and late moves.
  ++(from_input_channel ? state.moves_via_input : state.moves_via_ctrl);
  auto event = build_event("mm", message);
  const MouseMove* move = event ? std::get_if<MouseMove>(&*event) : nullptr;
  // Set before the late-move check, so a ctrl move dropped as late still fixes where the next ctrl
  // press acts. A malformed ctrl move clears the anchor.
  if (!from_input_channel) state.ctrl_anchor = move ? std::optional<MouseMove>(*move) : std::nullopt;
  // An equal sequence passes: the ctrl copy of the last fast move follows its input copy.
  if (auto q = finite_number(member(message, "q"))) {
    // Only strictly smaller values are dropped: after q 10, q 9 is dropped and q 10 passes. A move
    // without "q" is never dropped and leaves last_move_seq alone.
    if (*q < state.last_move_seq) {
      ++state.moves_dropped_late;
      return {};
    }
    state.last_move_seq = *q;
  }
  if (!move) return {};
  state.newest = *move;
  // newest already holds this move, so it is replayed once the last button is released.
  if (from_input_channel && state.buttons_down) return {};  // after the release
  state.pointer = *move;
  return {*move};
}

}  // namespace

std::vector<InputEvent> input_events_from_message(InputMoveState& state, const Json& message, bool from_input_channel) {
  if (!message.is_object()) return {};
  const Json* t = member(message, "t");
  if (!t || !t->is_string()) return {};
  const auto& kind = t->get_ref<const std::string&>();
  if (kind == "mm") return take_move(state, message, from_input_channel);
  // Whatever follows a move on ctrl, that move's position is spent.
  std::optional<MouseMove> anchor;
  // Taken for any non-move ctrl message, even one that builds no event, so an anchor never reaches
  // a later message.
  if (!from_input_channel) anchor = std::exchange(state.ctrl_anchor, std::nullopt);
  auto event = build_event(kind, message);
  if (!event) return {};
  std::vector<InputEvent> out;
  if (std::holds_alternative<ReleaseAll>(*event)) state.buttons_down = 0;
  const auto* button = std::get_if<MouseButton>(&*event);
  if (!button && !std::holds_alternative<Wheel>(*event)) {
    out.push_back(std::move(*event));
    return out;
  }
  // With the pointer at (0.2, 0.2) and the anchor at (0.5, 0.5), out is the move to (0.5, 0.5),
  // then the press.
  if (anchor && !same_place(state.pointer, *anchor)) {
    out.push_back(*anchor);
    state.pointer = *anchor;
  }
  if (button) {
    const auto bit = static_cast<std::uint8_t>(1u << button->button);
    state.buttons_down = button->down ? (state.buttons_down | bit) : (state.buttons_down & ~bit);
  }
  out.push_back(std::move(*event));
  // Once no button is held, the pointer catches up with the newest move. A drag released at its
  // anchor while (0.8, 0.1) was held back yields the release, then that move.
  if (!state.buttons_down && state.newest && !same_place(state.pointer, *state.newest)) {
    out.push_back(*state.newest);
    state.pointer = state.newest;
  }
  return out;
}

std::string input_platform(const InputEvent& event, const Json& message, std::string_view controller_platform) {
  std::optional<std::string> from;
  // A fromPlatform longer than 16 characters is treated as absent.
  if (const Json* m = member(message, "fromPlatform"); m && m->is_string() && char_count(m->get_ref<const std::string&>()) <= 16) {
    from = m->get<std::string>();
  }
  if (std::holds_alternative<Combo>(event)) {
    if (from && !from->empty()) return *from;
    return std::string(controller_platform);
  }
  if (!controller_platform.empty()) return std::string(controller_platform);
  return from.value_or(std::string());
}

InputMsg input_msg_for(InputEvent event, std::string platform, const molvex_media::DisplayInfo& display) {
  return InputMsg{std::move(platform), display.x, display.y, display.width, display.height, std::move(event)};
}

}  // namespace molvex_host

// Input messages as the viewer writes them, against the InputMsg the worker receives.
#include "host/input/input_messages.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/json_read.hpp"
#include "input/input_queue.hpp"

namespace molvex_host {
namespace {

using Json = nlohmann::ordered_json;
using namespace molvex_input;

// Turns each event into text so the table can compare strings; any kind not matched above reads as
// "release-all".
std::string describe(const InputEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, MouseMove>) return fmt::format("move {} {}", v.x, v.y);
        if constexpr (std::is_same_v<T, MouseButton>)
          return fmt::format("button {} {} {}", v.button, v.down ? "down" : "up", v.clicks);
        if constexpr (std::is_same_v<T, Wheel>) return fmt::format("wheel {} {}", v.dx, v.dy);
        if constexpr (std::is_same_v<T, Key>) return fmt::format("key {} {}", v.code, v.down ? "down" : "up");
        if constexpr (std::is_same_v<T, Combo>) return fmt::format("combo {}", fmt::join(v.keys, "+"));
        return "release-all";
      },
      e);
}

class InputForwardTest : public ::testing::Test {
 protected:
  // Each test gets a fresh queue; the display at (100, 50), 1280x720, is what
  // DisplayGeometryAndPlatform reads back from the message.
  InputForwardTest() {
    auto [s, r] = make_input_queue();
    sender_ = std::move(s);
    receiver_.emplace(std::move(r));
    display_.x = 100;
    display_.y = 50;
    display_.width = 1280;
    display_.height = 720;
  }
  // The worker's view of one message: "" when nothing was sent, events in order joined by "; ".
  std::string forward(std::string_view text, bool from_input = false, std::string controller = "win") {
    // "invalid" marks text that does not parse, kept apart from "", which means the message parsed
    // but nothing reached the worker.
    auto message = molvex_core::json_read(text);
    if (!message) return "invalid";
    // state_ lives across calls, so sequence numbers and held positions carry from one message to
    // the next.
    for (auto& event : input_events_from_message(state_, *message, from_input)) {
      std::string platform = input_platform(event, *message, controller);
      sender_.send(input_msg_for(std::move(event), std::move(platform), display_));
    }
    std::string out;
    InputMsg got;
    // Drains everything queued by this call; last_ keeps the final message for the geometry
    // checks.
    while (receiver_->try_recv(got) == InputReceiver::Status::message) {
      out += (out.empty() ? "" : "; ") + describe(got.event);
      last_ = got;
    }
    return out;
  }

  InputMoveState state_;
  InputSender sender_;
  std::optional<InputReceiver> receiver_;
  molvex_media::DisplayInfo display_;
  InputMsg last_;
};

TEST_F(InputForwardTest, MessageTable) {
  struct Case {
    const char* message;
    const char* event;
  };
  // The rows show the rules: coordinates clamp into 0..1 (1.7, -3 gives 1 0), a missing or string
  // coordinate sends nothing, a click count outside integers 1..3 becomes 1 (4 and 2.0 both give
  // 1), a release always carries 1, a button must be an integer 0..2, a wheel clamps to ±10000 and
  // an all-zero wheel sends nothing, a combo skips non-string keys but an empty key rejects it,
  // and unknown types or a non-object send nothing.
  const Case cases[] = {
      {R"({"t":"mm","x":0.25,"y":0.5})", "move 0.25 0.5"},
      {R"({"t":"mm","x":1.7,"y":-3})", "move 1 0"},
      {R"({"t":"mm","x":1,"y":0})", "move 1 0"},
      {R"({"t":"mm","x":"0.5","y":0.5})", ""},
      {R"({"t":"mm","x":0.5})", ""},
      {R"({"t":"md","b":0})", "button 0 down 1"},
      {R"({"t":"md","b":0,"n":2})", "button 0 down 2"},
      {R"({"t":"md","b":2,"n":3})", "button 2 down 3"},
      {R"({"t":"md","b":0,"n":4})", "button 0 down 1"},
      {R"({"t":"md","b":0,"n":2.0})", "button 0 down 1"},
      {R"({"t":"mu","b":1,"n":2})", "button 1 up 1"},
      {R"({"t":"md","b":1.0})", ""},
      {R"({"t":"md","b":3})", ""},
      {R"({"t":"md","b":-1})", ""},
      {R"({"t":"md","b":"0"})", ""},
      {R"({"t":"wh","dx":20000})", "wheel 10000 0"},
      {R"({"t":"wh","dy":-120.5})", "wheel 0 -120.5"},
      {R"({"t":"wh","dx":0,"dy":0})", ""},
      {R"({"t":"wh","dx":"5"})", ""},
      {R"({"t":"kd","code":"KeyA","key":"a"})", "key KeyA down"},
      {R"({"t":"ku","code":"ShiftLeft"})", "key ShiftLeft up"},
      {R"({"t":"kd","code":"NoSuchKey"})", "key NoSuchKey down"},  // unknown codes are the worker's to drop
      {R"({"t":"kd","code":""})", ""},
      {R"({"t":"kd","code":5})", ""},
      {R"({"t":"combo","keys":["ControlLeft",5,"KeyC"]})", "combo ControlLeft+KeyC"},
      {R"({"t":"combo","keys":["ControlLeft",""]})", ""},
      {R"({"t":"combo","keys":[1,2]})", ""},
      {R"({"t":"combo","keys":"KeyC"})", ""},
      {R"({"t":"release-all"})", "release-all"},
      {R"({"t":"clarity","v":1})", ""},
      {R"({"t":"res-get"})", ""},
      {R"({"t":7})", ""},
      {R"(["mm"])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(forward(c.message), c.event) << c.message;
  // Lengths count characters: 64 CJK characters (192 bytes) pass, 65 do not.
  std::string code64, code65;
  for (int i = 0; i < 64; ++i) code64 += "键";
  code65 = code64 + "键";
  EXPECT_EQ(forward(Json{{"t", "kd"}, {"code", code64}}.dump()), "key " + code64 + " down");
  EXPECT_EQ(forward(Json{{"t", "kd"}, {"code", code65}}.dump()), "");
  // Single-byte characters hit the same 65 limit.
  EXPECT_EQ(forward(Json{{"t", "kd"}, {"code", std::string(65, 'A')}}.dump()), "");
  // A shortcut has at most 16 keys; a longer list is no shortcut (it would be a flood of presses).
  Json combo{{"t", "combo"}, {"keys", std::vector<std::string>(16, "KeyA")}};
  std::string sixteen = "combo KeyA";
  for (int i = 1; i < 16; ++i) sixteen += "+KeyA";
  EXPECT_EQ(forward(combo.dump()), sixteen);
  // The seventeenth key drops the whole combo rather than cutting it to sixteen.
  combo["keys"].push_back("KeyA");
  EXPECT_EQ(forward(combo.dump()), "");
}

TEST_F(InputForwardTest, LateMovesAreDropped) {
  // The seven messages count 3 via input and 4 via ctrl; the 3 late drops are q -1, q 4 after 5,
  // and q 8.5 after 9, so a ctrl message with an older q is dropped too, while a ctrl q equal to
  // the last one passes.
  EXPECT_EQ(forward(R"({"t":"mm","x":0.1,"y":0.1,"q":-1})", true), "");  // the sequence starts at 0
  EXPECT_EQ(forward(R"({"t":"mm","x":0.1,"y":0.1,"q":5})", true), "move 0.1 0.1");
  EXPECT_EQ(forward(R"({"t":"mm","x":0.2,"y":0.2,"q":4})", true), "");
  EXPECT_EQ(forward(R"({"t":"mm","x":0.3,"y":0.3,"q":5})", false), "move 0.3 0.3");  // the ctrl copy
  EXPECT_EQ(forward(R"({"t":"mm","x":0.4,"y":0.4})", false), "move 0.4 0.4");
  EXPECT_EQ(forward(R"({"t":"mm","x":0.4,"y":"bad","q":9})", false), "");  // sequenced, then ignored
  EXPECT_EQ(forward(R"({"t":"mm","x":0.5,"y":0.5,"q":8.5})", false), "");
  // 9 comes from the message with the bad y: the sequence is taken before the coordinates are
  // checked.
  EXPECT_EQ(state_.last_move_seq, 9);
  EXPECT_EQ(state_.moves_via_input, 3u);
  EXPECT_EQ(state_.moves_via_ctrl, 4u);
  EXPECT_EQ(state_.moves_dropped_late, 3u);
}

// The viewer sends a click's, a drag's or a wheel step's position on ctrl just before it; plain
// moves go on "input" and may arrive first. Each case: the messages as the host gets them, "i:"
// from the input channel, "c:" from ctrl, and what the worker is told.
TEST_F(InputForwardTest, ClicksDragsAndWheelStepsActWhereTheUserMadeThem) {
  struct Step {
    const char* message;
    const char* events;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Tracing the second case: the input move q3 goes out at once; the ctrl position q1 is held
  // until its press, which sends it first; q2 is held while the button is down; the release sends
  // the button, then restores the newer 0.6 position. In the wheel case the held position is spent
  // by the first step, so the second step sends only the wheel. A key spends a held position
  // without moving there.
  const std::vector<Case> cases = {
      {"a click in order",
       {{R"(c:{"t":"mm","x":0.1,"y":0.1,"q":1})", "move 0.1 0.1"},
        {R"(c:{"t":"md","b":0,"n":1})", "button 0 down 1"},
        {R"(c:{"t":"mm","x":0.1,"y":0.1,"q":2})", "move 0.1 0.1"},
        {R"(c:{"t":"mu","b":0})", "button 0 up 1"},
        {R"(i:{"t":"mm","x":0.6,"y":0.6,"q":3})", "move 0.6 0.6"}}},
      {"the move after the click overtakes its position",
       {{R"(i:{"t":"mm","x":0.6,"y":0.6,"q":3})", "move 0.6 0.6"},
        {R"(c:{"t":"mm","x":0.1,"y":0.1,"q":1})", ""},
        {R"(c:{"t":"md","b":0,"n":1})", "move 0.1 0.1; button 0 down 1"},
        {R"(c:{"t":"mm","x":0.1,"y":0.1,"q":2})", ""},
        {R"(c:{"t":"mu","b":0})", "button 0 up 1; move 0.6 0.6"}}},
      {"the move after the click comes between the press and the release",
       {{R"(c:{"t":"mm","x":0.1,"y":0.1,"q":1})", "move 0.1 0.1"},
        {R"(c:{"t":"md","b":0,"n":1})", "button 0 down 1"},
        {R"(i:{"t":"mm","x":0.6,"y":0.6,"q":3})", ""},
        {R"(c:{"t":"mm","x":0.1,"y":0.1,"q":2})", ""},
        {R"(c:{"t":"mu","b":0})", "button 0 up 1; move 0.6 0.6"}}},
      {"a drag goes on ctrl and late moves from before it stay dropped",
       {{R"(c:{"t":"mm","x":0.1,"y":0.1,"q":2})", "move 0.1 0.1"},
        {R"(c:{"t":"md","b":0,"n":1})", "button 0 down 1"},
        {R"(i:{"t":"mm","x":0.9,"y":0.9,"q":1})", ""},
        {R"(c:{"t":"mm","x":0.3,"y":0.3,"q":3})", "move 0.3 0.3"},
        {R"(c:{"t":"mm","x":0.5,"y":0.5,"q":4})", "move 0.5 0.5"},
        {R"(c:{"t":"mu","b":0})", "button 0 up 1"}}},
      {"a wheel step where it was made, while the pointer moves on",
       {{R"(i:{"t":"mm","x":0.7,"y":0.2,"q":6})", "move 0.7 0.2"},
        {R"(c:{"t":"mm","x":0.2,"y":0.7,"q":5})", ""},
        {R"(c:{"t":"wh","dy":120})", "move 0.2 0.7; wheel 0 120; move 0.7 0.2"},
        {R"(c:{"t":"wh","dy":120})", "wheel 0 120"}}},
      {"a key between a move and a press spends the move's position",
       {{R"(i:{"t":"mm","x":0.6,"y":0.6,"q":3})", "move 0.6 0.6"},
        {R"(c:{"t":"mm","x":0.1,"y":0.1,"q":1})", ""},
        {R"(c:{"t":"kd","code":"KeyA"})", "key KeyA down"},
        {R"(c:{"t":"md","b":2})", "button 2 down 1"},
        {R"(c:{"t":"mu","b":2})", "button 2 up 1"}}},
      {"release-all lets moves held for a release through again",
       {{R"(c:{"t":"mm","x":0.1,"y":0.1,"q":1})", "move 0.1 0.1"},
        {R"(c:{"t":"md","b":1})", "button 1 down 1"},
        {R"(c:{"t":"release-all"})", "release-all"},
        {R"(i:{"t":"mm","x":0.4,"y":0.4,"q":2})", "move 0.4 0.4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sequences and held positions restart for each case; the queue needs no reset because forward
    // drains it.
    state_ = {};
    for (const auto& step : c.steps) {
      const std::string_view message(step.message);
      // The two-character prefix is cut off; only "i:" marks the message as from the input
      // channel.
      EXPECT_EQ(forward(message.substr(2), message.starts_with("i:")), step.events) << step.message;
    }
  }
}

// A key takes the session's controller platform over fromPlatform unless that is empty; a combo
// takes a non-empty fromPlatform; an overlong fromPlatform gives an empty platform.
TEST_F(InputForwardTest, DisplayGeometryAndPlatform) {
  forward(R"({"t":"kd","code":"KeyA","fromPlatform":"mac"})", false, "win");
  EXPECT_EQ(last_.controller_platform, "win");
  EXPECT_EQ(last_.display_x, 100);
  EXPECT_EQ(last_.display_height, 720);
  forward(R"({"t":"combo","keys":["MetaLeft","KeyC"],"fromPlatform":"mac"})", false, "win");
  EXPECT_EQ(last_.controller_platform, "mac");
  forward(R"({"t":"combo","keys":["MetaLeft","KeyC"],"fromPlatform":""})", false, "win");
  EXPECT_EQ(last_.controller_platform, "win");
  forward(R"({"t":"kd","code":"KeyA","fromPlatform":"linux"})", false, "");
  EXPECT_EQ(last_.controller_platform, "linux");
  forward(R"({"t":"kd","code":"KeyA","fromPlatform":"a-very-long-platform-name"})", false, "");
  EXPECT_EQ(last_.controller_platform, "");
}

}  // namespace
}  // namespace molvex_host

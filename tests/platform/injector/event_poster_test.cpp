#include "platform/injector/event_poster.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace molvex_platform::injector {
namespace {

// Without an X display the poster still exists: it reports itself untrusted (so the viewer is told
// once) and drops every event.
TEST(EventPosterTest, WithoutDisplayPostsNothingAndIsUntrusted) {
  ::unsetenv("DISPLAY");
  auto poster = open_event_poster();
  ASSERT_TRUE(poster);
  EXPECT_FALSE(poster->process_trusted());
  EXPECT_FALSE(poster->pointer_location().has_value());
  EXPECT_FALSE(poster->type_character(U'中'));
  PointerEvent press;
  press.type = PointerEventType::left_mouse_down;
  poster->post_pointer(press);
  poster->post_scroll(ScrollEvent{120, 0, 0});
  poster->post_key(KeyEvent{"KeyA", 0, true, 0});
}

}  // namespace
}  // namespace molvex_platform::injector

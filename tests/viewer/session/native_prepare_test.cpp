// Making a viewer window's picture surface ahead of the offer, once the code was accepted: made
// once per window, left alone when the window has one, and a failure leaves nothing behind so
// that the offer's own attempt tries again (and reports its text).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "viewer/session/native_viewer.hpp"

namespace molvex_viewer {
namespace {

namespace gl = molvex_platform::glview;

// The test's thread may take the default main context, so the work handed to the main thread runs
// at once, inside the call.

struct Rig {
  Rig() {
    ctx.manager = std::make_shared<NativeManager>();
    ctx.shell.attach_view = [this](const std::string& label) -> std::variant<GlViewPtr, std::string> {
      attached.push_back(label);
      if (!answers.empty()) {
        auto next = answers.front();
        answers.erase(answers.begin());
        if (!next.empty()) return next;
      }
      return std::make_shared<gl::PictureView>(nullptr);
    };
  }
  NativeContext ctx;
  std::vector<std::string> attached;
  std::vector<std::string> answers;  // error texts for the next attaches; "" means success
};

TEST(NativePrepareView, MakesTheWindowsSurfaceOnceAndLeavesAnExistingOneAlone) {
  Rig rig;
  native_prepare_view(rig.ctx, "viewer-a");
  ASSERT_EQ(rig.attached, std::vector<std::string>{"viewer-a"});
  GlViewPtr made = rig.ctx.manager->find_view("viewer-a");
  ASSERT_NE(made, nullptr);

  // A second accepted code in the same window (a reconnect) reuses it.
  native_prepare_view(rig.ctx, "viewer-a");
  EXPECT_EQ(rig.attached.size(), 1u);
  EXPECT_EQ(rig.ctx.manager->find_view("viewer-a"), made);

  // Another window gets its own.
  native_prepare_view(rig.ctx, "viewer-b");
  EXPECT_EQ(rig.attached, (std::vector<std::string>{"viewer-a", "viewer-b"}));
  EXPECT_NE(rig.ctx.manager->find_view("viewer-b"), made);
}

TEST(NativePrepareView, AFailureLeavesNoSurfaceAndTheNextAttemptTriesAgain) {
  Rig rig;
  rig.answers = {"OpenGL 初始化失败：test"};
  native_prepare_view(rig.ctx, "viewer-a");
  EXPECT_EQ(rig.attached.size(), 1u);
  EXPECT_EQ(rig.ctx.manager->find_view("viewer-a"), nullptr);

  native_prepare_view(rig.ctx, "viewer-a");
  EXPECT_EQ(rig.attached.size(), 2u);
  EXPECT_NE(rig.ctx.manager->find_view("viewer-a"), nullptr);
}

TEST(NativePrepareView, WithoutAWindowNothingIsMade) {
  Rig rig;
  rig.ctx.shell.attach_view = nullptr;
  native_prepare_view(rig.ctx, "viewer-gone");
  EXPECT_EQ(rig.ctx.manager->find_view("viewer-gone"), nullptr);
}

}  // namespace
}  // namespace molvex_viewer

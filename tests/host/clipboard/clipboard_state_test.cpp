// The session side of clipboard sync: no echo, the size limits, one toast per distinct text.
#include "host/clipboard/clipboard_state.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "host/clipboard/clipboard_sync.hpp"

#include <gtest/gtest.h>

namespace molvex_host {
namespace {

using Clock = std::chrono::steady_clock;

TEST(ClipboardSync, ToastText) { EXPECT_EQ(clip_too_large_text(), "对方剪贴板内容过大（超过 200.0 KiB），未同步"); }

TEST(ClipboardSync, TextBeforeTheSessionIsNotSentAndChangesAre) {
  ClipboardSync sync;
  auto now = Clock::now();
  EXPECT_TRUE(clip_on_ctrl_open(sync, now));
  EXPECT_FALSE(clip_on_ctrl_open(sync, now));  // a second opening does not read again
  EXPECT_FALSE(clip_on_read(sync, "before", true).clip);
  EXPECT_EQ(sync.last_clip, "before");
  // The poll: not before the second has passed, never two at once.
  EXPECT_FALSE(clip_poll_due(sync, true, now + std::chrono::milliseconds(999)));
  EXPECT_FALSE(clip_poll_due(sync, false, now + std::chrono::seconds(1)));
  EXPECT_TRUE(clip_poll_due(sync, true, now + std::chrono::seconds(1)));
  EXPECT_FALSE(clip_poll_due(sync, true, now + std::chrono::seconds(5)));  // still pending
  EXPECT_FALSE(clip_on_read(sync, "before", false).clip);
  EXPECT_FALSE(sync.read_pending);
  EXPECT_FALSE(clip_on_read(sync, "", false).clip);  // an empty clipboard is never sent
  auto reply = clip_on_read(sync, "复制的文字", false);
  ASSERT_TRUE(reply.clip);
  EXPECT_EQ(reply.clip->dump(), R"({"t":"clip","text":"复制的文字"})");
  // Not sent (ctrl closed meanwhile): still new at the next poll.
  EXPECT_TRUE(clip_on_read(sync, "复制的文字", false).clip);
  clip_sent(sync, "复制的文字");
  EXPECT_FALSE(clip_on_read(sync, "复制的文字", false).clip);
}

TEST(ClipboardSync, ViewerTextIsNotEchoed) {
  ClipboardSync sync;
  EXPECT_TRUE(apply_remote_clipboard(sync, "from viewer"));
  EXPECT_FALSE(clip_on_read(sync, "host text", true).clip);  // the viewer's text came first
  EXPECT_EQ(sync.last_clip, "from viewer");
  EXPECT_FALSE(clip_on_read(sync, "from viewer", false).clip);
  EXPECT_TRUE(apply_remote_clipboard(sync, std::string(204800, 'v')));
  EXPECT_FALSE(apply_remote_clipboard(sync, std::string(204801, 'v')));
  EXPECT_EQ(sync.last_clip->size(), 204800u);
}

TEST(ClipboardSync, SizeLimitsOfHostText) {
  // {"t":"clip","text":""} is 22 bytes: a text of 204778 letters fills the message exactly.
  EXPECT_TRUE(build_clip_message(std::string(204778, 'a')));
  EXPECT_FALSE(build_clip_message(std::string(204779, 'a')));
  // Escapes count: 102400 quotes become 204800 bytes of text alone.
  EXPECT_FALSE(build_clip_message(std::string(102400, '"')));
  // 100 000 CJK characters are 100 000 units but 300 000 bytes.
  EXPECT_FALSE(build_clip_message(repeat("中", 100000)));
  // Four-byte characters: 51194 of them and the fixed part are 204798 bytes.
  EXPECT_TRUE(build_clip_message(repeat("😀", 51194)));
  EXPECT_FALSE(build_clip_message(repeat("😀", 51195)));
}

TEST(ClipboardSync, OneToastPerDistinctOversizedText) {
  ClipboardSync sync;
  clip_on_read(sync, "", true);
  std::string big1 = repeat("中", 100000), big2 = repeat("文", 100000);
  auto r = clip_on_read(sync, big1, false);
  EXPECT_FALSE(r.clip);
  EXPECT_EQ(r.toast, clip_too_large_text());
  EXPECT_FALSE(clip_on_read(sync, big1, false).toast);
  EXPECT_TRUE(clip_on_read(sync, big2, false).toast);
  EXPECT_TRUE(clip_on_read(sync, big1, false).toast);
  EXPECT_EQ(sync.last_clip, "");
}

// The viewer's texts while a write is running: only the newest waits, the rest are never written;
// once the session has ended, nothing more is.
TEST(ClipboardWriterTest, OneWriteRunsAndTheNewestWaits) {
  struct Desk {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> written;
    bool open = false;
    bool entered = false;
  };
  auto desk = std::make_shared<Desk>();
  auto writer = std::make_shared<ClipboardWriter>([desk](const std::string& text) {
    std::unique_lock lock(desk->mutex);
    desk->entered = true;
    desk->cv.notify_all();
    desk->cv.wait_for(lock, std::chrono::seconds(10), [&] { return desk->open; });
    desk->written.push_back(text);
    desk->cv.notify_all();
  });
  writer->write("一");
  {
    std::unique_lock lock(desk->mutex);
    ASSERT_TRUE(desk->cv.wait_for(lock, std::chrono::seconds(10), [&] { return desk->entered; }));
  }
  for (int i = 0; i < 1000; ++i) writer->write("中间 " + std::to_string(i));
  writer->write("最后");
  EXPECT_TRUE(writer->busy());
  {
    std::unique_lock lock(desk->mutex);
    desk->open = true;
    desk->cv.notify_all();
    ASSERT_TRUE(desk->cv.wait_for(lock, std::chrono::seconds(10), [&] { return desk->written.size() >= 2; }));
  }
  for (int i = 0; i < 1000 && writer->busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(writer->busy());
  writer->close();
  writer->write("会话结束后");
  EXPECT_FALSE(writer->busy());
  std::lock_guard lock(desk->mutex);
  EXPECT_EQ(desk->written, (std::vector<std::string>{"一", "最后"}));
}

}  // namespace
}  // namespace molvex_host

// Our host session streaming to the viewer page in headless Chromium (another network namespace),
// the signals relayed by this test as the core would: the page answers the session's offer, ctrl
// opens (the session reports connected), the page reaches streaming and decodes frames, its pings
// come back as pongs (the round-trip time shows), clipboard texts cross both ways, and a key typed
// on the page reaches the host's injector, and a file chosen on the page lands intact in the
// session's Downloads folder.
#include "tests/web/webrtc/host_page_fixture.hpp"

#include <algorithm>
#include <regex>

namespace molvex_host {
namespace {

using namespace std::chrono_literals;
using HostToViewerPage = testing::HostPageFixture;

TEST_F(HostToViewerPage, ThePagePlaysTheHostsScreenAndTalksOnCtrl) {
  start();
  ASSERT_TRUE(wait_connected(60s));
  // Frames until the page streams with decoded frames and a round-trip time from its pings.
  const std::regex rtt("^\\d+ ms$");
  nlohmann::json status = play_until(60s, [&](const nlohmann::json& s) {
    return s.value("phase", "") == "state-streaming" && s.value("frames", 0) >= 10 &&
           std::regex_match(s.value("rtt", ""), rtt) && s.value("path", "") == "直连";
  });
  EXPECT_EQ(status.value("phase", ""), "state-streaming") << status.dump();
  EXPECT_GE(status.value("frames", 0), 10) << status.dump();
  EXPECT_TRUE(std::regex_match(status.value("rtt", ""), rtt)) << status.dump();
  EXPECT_EQ(status.value("path", ""), "直连") << status.dump();
  EXPECT_EQ(status["pageErrors"], nlohmann::json::array()) << status.dump();

  // Clipboard both ways: a text copied on the host (seen at its next poll) reaches the page's
  // pasteboard; a text copied on the viewer side goes over when the page regains focus.
  {
    std::lock_guard lock(mutex_);
    host_clip_ = "被控端复制的文字";
  }
  for (int i = 0; i < 200; ++i) {  // 10 s at most
    auto s = chromium_->command({{"cmd", "status"}});
    if (s && s->is_object() && !(*s)["clipWrites"].empty()) {
      status = *s;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status["clipWrites"], nlohmann::json::array({"被控端复制的文字"})) << status.dump();
  ASSERT_TRUE(chromium_->command({{"cmd", "copy"}, {"text", "控制端复制的文字"}}));
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mutex_);
      if (!host_clip_set_.empty()) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(host_clip_set_, std::vector<std::string>{"控制端复制的文字"});
  }

  // A key typed on the page reaches the host's injector.
  ASSERT_TRUE(chromium_->command({{"cmd", "key"}, {"code", "KeyA"}}));
  for (int i = 0; i < 200 && !injected("key KeyA up"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(injected("key KeyA down"));
  EXPECT_TRUE(injected("key KeyA up"));

  // A file chosen on the page goes through the page's file sender into the session's Downloads,
  // intact; the page shows where the host saved it.
  const int size = 4 * 1024 * 1024 + 777;
  auto sent = chromium_->command({{"cmd", "send_file"}, {"name", "页面发送.bin"}, {"size", size}});
  ASSERT_TRUE(sent && sent->is_string()) << chromium_->last_error();
  const std::string saved = (downloads_ / "页面发送.bin").string();
  std::string got;
  for (int i = 0; i < 600 && got != sent->get<std::string>(); ++i) {  // 60 s at most
    auto hash = chromium_->command({{"cmd", "sha256"}, {"path", saved}});
    if (hash && hash->is_string()) got = hash->get<std::string>();
    if (got != sent->get<std::string>()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(got, sent->get<std::string>()) << "the file in the host's Downloads";
  nlohmann::json rows;
  for (int i = 0; i < 100; ++i) {
    auto r = chromium_->command({{"cmd", "transfers"}});
    if (r && r->is_array() && !r->empty() && (*r)[0].get<std::string>().rfind("已保存到对方", 0) == 0) {
      rows = *r;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(rows, nlohmann::json::array({"已保存到对方：" + saved}));

  hang_up();
}

// Many small files at once, chosen together in the page's chooser, then several dropped on the
// window: every one lands in the session's Downloads intact, none is refused.
TEST_F(HostToViewerPage, ThreeHundredChosenFilesAndADropOfSeveralLandIntact) {
  start();
  ASSERT_TRUE(wait_connected(60s));
  nlohmann::json status = play_until(60s, [](const nlohmann::json& s) {
    return s.value("phase", "") == "state-streaming" && s.value("frames", 0) >= 1;
  });
  ASSERT_EQ(status.value("phase", ""), "state-streaming") << status.dump();
  struct Batch {
    int count, size;
    const char* prefix;
    bool drop;
  };
  for (const Batch& b : {Batch{300, 1024, "选择-", false}, Batch{12, 64 * 1024, "拖入-", true}}) {
    auto hashes = chromium_->command(
        {{"cmd", "send_files"}, {"count", b.count}, {"size", b.size}, {"prefix", b.prefix}, {"drop", b.drop}}, 60s);
    ASSERT_TRUE(hashes && hashes->is_object() && static_cast<int>(hashes->size()) == b.count) << chromium_->last_error();
    // A loaded two-core machine under the sanitizers flushes a small file in tens of ms.
    auto intact = chromium_->command(
        {{"cmd", "saved_files"}, {"dir", downloads_.string()}, {"hashes", *hashes}, {"timeoutMs", 240000}}, 250s);
    ASSERT_TRUE(intact && intact->is_number()) << chromium_->last_error();
    EXPECT_EQ(intact->get<int>(), b.count) << b.prefix;
  }
  // The page shows each as saved once the host's answer is in.
  auto all_saved = [](const nlohmann::json& rows) {
    return std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r.template get<std::string>().rfind("已保存到对方：", 0) == 0; });
  };
  nlohmann::json rows;
  for (int i = 0; i < 300 && !(rows.size() == 312 && all_saved(rows)); ++i) {  // 30 s at most
    auto r = chromium_->command({{"cmd", "transfers"}});
    if (r && r->is_array()) rows = *r;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(rows.size(), 312u);
  EXPECT_TRUE(all_saved(rows)) << rows.dump();
  hang_up();
}

}  // namespace
}  // namespace molvex_host

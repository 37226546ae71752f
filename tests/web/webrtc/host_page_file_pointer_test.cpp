// The viewer page in headless Chromium against our host session, with the desktop's own injector
// on the test's Xvfb: mouse moves over the page's picture move the X pointer to the same place of
// the shared screen, and a 64 MiB file chosen on the page goes through the page's file sender into
// the session's Downloads with the same SHA-256. The transfer's throughput is printed, not checked.
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "tests/web/webrtc/host_page_fixture.hpp"

namespace molvex_host {
namespace {

using namespace std::chrono_literals;

std::string run(const char* command) {
  std::string out;
  if (FILE* pipe = ::popen(command, "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// Where xdotool says the X pointer is, or none.
std::optional<std::pair<int, int>> pointer_location() {
  static const std::regex where("^x:(\\d+) y:(\\d+) ");
  std::smatch m;
  std::string out = run("xdotool getmouselocation");
  if (!std::regex_search(out, m, where)) return std::nullopt;
  return std::pair{std::stoi(m[1]), std::stoi(m[2])};
}

class HostPageFilePointer : public testing::HostPageFixture {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test's Xvfb (tests/tools/with-xvfb)";
    real_input_ = true;
    HostPageFixture::SetUp();
  }

  // Waits (10 s at most) until the X pointer is within two pixels of (x, y).
  ::testing::AssertionResult pointer_reaches(int x, int y) {
    std::optional<std::pair<int, int>> at;
    for (int i = 0; i < 200; ++i) {
      at = pointer_location();
      if (at && std::abs(at->first - x) <= 2 && std::abs(at->second - y) <= 2) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure() << "pointer at " << (at ? std::to_string(at->first) + "," + std::to_string(at->second) : "?")
                                         << ", expected " << x << "," << y;
  }
};

TEST_F(HostPageFilePointer, PageMovesTheXPointerAndSendsA64MiBFileIntact) {
  start();
  ASSERT_TRUE(wait_connected(90s));
  // Frames until the page plays the picture (its size is what the page maps the mouse through).
  nlohmann::json status = play_until(60s, [](const nlohmann::json& s) {
    return s.value("phase", "") == "state-streaming" && s.value("frames", 0) >= 3;
  });
  ASSERT_EQ(status.value("phase", ""), "state-streaming") << status.dump();

  // The shared display is the fake capture's 640 x 480 at the screen's origin.
  ASSERT_TRUE(chromium_->command({{"cmd", "pointer"}, {"fx", 0.25}, {"fy", 0.75}})) << chromium_->last_error();
  EXPECT_TRUE(pointer_reaches(160, 360));
  ASSERT_TRUE(chromium_->command({{"cmd", "pointer"}, {"fx", 0.8}, {"fy", 0.2}})) << chromium_->last_error();
  EXPECT_TRUE(pointer_reaches(512, 96));

  constexpr int kSize = 64 * 1024 * 1024;
  auto sent = chromium_->command({{"cmd", "send_file"}, {"name", "大文件.bin"}, {"size", kSize}}, 120s);
  ASSERT_TRUE(sent && sent->is_string()) << chromium_->last_error();
  // A loaded two-core machine under the sanitizers moves a few MB/s at worst.
  auto ms = chromium_->command({{"cmd", "saved"}, {"timeoutMs", 300000}}, 320s);
  ASSERT_TRUE(ms && ms->is_number()) << chromium_->last_error();
  std::printf("[ file ] 64 MiB from the page to the host's Downloads in %.2f s: %.1f MB/s\n", ms->get<double>() / 1000,
              kSize / 1e3 / std::max(1.0, ms->get<double>()));
  const std::string saved = (downloads_ / "大文件.bin").string();
  auto hash = chromium_->command({{"cmd", "sha256"}, {"path", saved}}, 60s);
  ASSERT_TRUE(hash && hash->is_string()) << chromium_->last_error();
  EXPECT_EQ(hash->get<std::string>(), sent->get<std::string>()) << "the file in the host's Downloads";
  EXPECT_EQ(std::filesystem::file_size(saved), static_cast<std::uintmax_t>(kSize));

  hang_up();
}

}  // namespace
}  // namespace molvex_host

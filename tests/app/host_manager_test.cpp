/*
 * Exercises HostManager and the host's folder and notice helpers. A factory records each session
 * it starts and hands back an inbox whose destruction is logged, which shows when the manager
 * closes a session. The other tests give host_downloads_dir and clean_up_after_last_run an
 * injected environment lookup and a folder under the temp directory. They also check the toast and
 * overlay texts for saved and unsaved files.
 */
#include "app/host_manager.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "core/runtime.hpp"

namespace molvex_app {
namespace {

struct Recorded {
  std::vector<std::string> started;
  std::vector<std::pair<std::string, Json>> sent;
  std::vector<std::string> closed;
};

// Every message and the destruction are written into the shared Recorded under an id of the form
// conn#n, so two inboxes for one connection can be told apart.
class RecordingInbox final : public HostInboxEnd {
 public:
  RecordingInbox(std::shared_ptr<Recorded> r, std::string id) : r_(std::move(r)), id_(std::move(id)) {}
  ~RecordingInbox() override { r_->closed.push_back(id_); }
  void send(Json m) override { r_->sent.emplace_back(id_, std::move(m)); }

 private:
  std::shared_ptr<Recorded> r_;
  std::string id_;
};

TEST(HostManagerTest, DeliversStopsAndReplacesBySecondStart) {
  // The core's data directory is named by the process id, so parallel test processes do not share
  // it.
  molvex_core::Runtime runtime(1);
  molvex_core::CoreOptions options;
  options.data_dir = std::filesystem::temp_directory_path() / ("molvex-hm-" + std::to_string(::getpid()));
  molvex_core::Core core = molvex_core::core_start(runtime.executor(), std::move(options));
  auto r = std::make_shared<Recorded>();
  int n = 0;
  // n counts the sessions started, so the first inbox for c1 is c1#1 and the second is c1#2.
  HostManager manager([r, &n](const boost::asio::any_io_executor&, HostSessionConfig config, HostCallbacks) {
    r->started.push_back(config.conn_id);
    return std::make_unique<RecordingInbox>(r, config.conn_id + "#" + std::to_string(++n));
  });
  HostSessionConfig config;
  config.conn_id = "c1";
  manager.start(core, config, {});
  EXPECT_TRUE(manager.deliver("c1", Json{{"kind", "answer"}}));
  // There is no session for c2, so delivery reports false.
  EXPECT_FALSE(manager.deliver("c2", Json{{"kind", "answer"}}));
  manager.start(core, config, {});  // a second start for one connection closes the first inbox
  EXPECT_EQ(r->closed, std::vector<std::string>{"c1#1"});
  EXPECT_TRUE(manager.deliver("c1", Json{{"kind", "ice"}}));
  // There are two sends: the answer to c1#1, and the ice message, which must go to the replacing
  // inbox c1#2.
  ASSERT_EQ(r->sent.size(), 2u);
  EXPECT_EQ(r->sent[1].first, "c1#2");
  manager.stop("c1");
  EXPECT_EQ(r->closed, (std::vector<std::string>{"c1#1", "c1#2"}));
  // stop destroys the inbox and drops its entry, leaving the manager empty.
  EXPECT_EQ(manager.size(), 0u);
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("molvex-hm-" + std::to_string(::getpid())));
}

TEST(HostManagerTest, DownloadsFolderIsNeverASharedTemporaryFolder) {
  const auto tmp = std::filesystem::temp_directory_path() / ("molvex-dl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp / "home/.config");
  // Builds an environment lookup from a map, so the test never depends on the real HOME or XDG
  // variables.
  auto env_with = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  const auto home = (tmp / "home").string();
  // With no user-dirs.dirs file, the answer is Downloads under HOME.
  EXPECT_EQ(host_downloads_dir(env_with({{"HOME", home}}), tmp / "data"), tmp / "home/Downloads");
  {
    // The stream is a temporary closed at the end of the statement, so the file is complete before
    // the next lookup. The expected result shows $HOME expanded and the comment line ignored.
    std::ofstream(tmp / "home/.config/user-dirs.dirs") << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n";
  }
  EXPECT_EQ(host_downloads_dir(env_with({{"HOME", home}}), tmp / "data"), tmp / "home/下载");
  std::filesystem::remove_all(tmp);
}

// The start cleans the downloads folder the host would use of part files a killed host left there.
TEST(HostManagerTest, StartRemovesPartFilesLeftInTheDownloadsFolder) {
  const auto tmp = std::filesystem::temp_directory_path() / ("molvex-left-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp / "home/Downloads");
  // The part file starts with a dot and ends in .molvex-part; only it is expected to go, while the
  // finished file beside it stays.
  std::ofstream(tmp / "home/Downloads/.big.iso.0badc0de.molvex-part") << "cut short";
  std::ofstream(tmp / "home/Downloads/big.iso") << "a finished file";
  const auto home = (tmp / "home").string();
  const molvex_core::EnvLookup env = [home](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home;
    return std::nullopt;
  };
  ::unsetenv("DISPLAY");  // no X display here: only the folder is this test's subject
  clean_up_after_last_run(env, tmp / "data");
  EXPECT_FALSE(std::filesystem::exists(tmp / "home/Downloads/.big.iso.0badc0de.molvex-part"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "home/Downloads/big.iso"));
  std::filesystem::remove_all(tmp);
}

// The name of a received file comes from the peer: clipped, no controls, and both texts name the
// file and the folder it went to (or, when it could not be saved here, was meant for, and why).
TEST(HostManagerTest, AReceivedFileIsAnnouncedWithItsNameAndFolder) {
  using molvex_core::FileNotSaved;
  using molvex_core::FileSaveProblem;
  // The toast names the file and its full folder; the overlay names only the folder's last
  // component.
  const FileSavedNotice plain = file_saved_notice("/home/u/下载/报告.pdf");
  EXPECT_EQ(plain.toast, "已收到文件「报告.pdf」，保存在 /home/u/下载");
  EXPECT_EQ(plain.overlay, "已收到「报告.pdf」，在 下载");
  struct Case {
    FileNotSaved failure;
    const char* toast;
    const char* overlay;
  };
  // Only the error case carries a detail text, which appears in the toast in parentheses but not
  // in the overlay.
  const Case cases[] = {
      {{FileSaveProblem::no_space, "/home/u/下载/报告.pdf", ""}, "磁盘空间不足，收到的文件「报告.pdf」未能保存到 /home/u/下载",
       "磁盘空间不足，未能保存「报告.pdf」"},
      {{FileSaveProblem::read_only, "/media/u/盘/报告.pdf", ""},
       "下载文件夹所在的磁盘只读，收到的文件「报告.pdf」未能保存到 /media/u/盘", "磁盘只读，未能保存「报告.pdf」"},
      {{FileSaveProblem::forbidden, "/home/u/下载/报告.pdf", ""},
       "没有权限写入下载文件夹，收到的文件「报告.pdf」未能保存到 /home/u/下载", "没有写入权限，未能保存「报告.pdf」"},
      {{FileSaveProblem::unsafe_folder, "/home/u/下载/报告.pdf", ""},
       "下载文件夹不安全（链接到他人的文件夹或可被他人写入），收到的文件「报告.pdf」未能保存到 /home/u/下载",
       "下载文件夹不安全，未能保存「报告.pdf」"},
      {{FileSaveProblem::error, "/home/u/下载/报告.pdf", "Input/output error"},
       "写入磁盘出错（Input/output error），收到的文件「报告.pdf」未能保存到 /home/u/下载", "写入磁盘出错，未能保存「报告.pdf」"},
  };
  for (const Case& c : cases) {
    const FileSavedNotice notice = file_not_saved_notice(c.failure);
    EXPECT_EQ(notice.toast, c.toast);
    EXPECT_EQ(notice.overlay, c.overlay);
  }
  // The name is 300 bytes followed by an escape sequence, a newline and U+202E, so both clipping
  // and control removal are exercised.
  const std::string long_name = std::string(300, 'a') + "\x1b[2J\n\u202e.txt";
  const std::string long_folder = "/home/u/" + std::string(300, 'd');
  const FileSavedNotice odd = file_saved_notice("/home/u/Downloads/" + long_name);
  const FileSavedNotice odd_full = file_not_saved_notice({FileSaveProblem::no_space, "/home/u/Downloads/" + long_name, ""});
  const FileSavedNotice odd_error = file_not_saved_notice(
      {FileSaveProblem::error, long_folder + "/" + long_name, std::string(100, 'e') + "\x1b\n"});
  for (const std::string& text : {odd.toast, odd.overlay, odd_full.toast, odd_full.overlay, odd_error.toast, odd_error.overlay}) {
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.find("\u202e"), std::string::npos) << text;
  }
  // The name is clipped with an ellipsis while the folder after it stays whole.
  EXPECT_TRUE(odd.toast.ends_with("…」，保存在 /home/u/Downloads")) << odd.toast;
  EXPECT_TRUE(odd_full.toast.ends_with("…」未能保存到 /home/u/Downloads")) << odd_full.toast;
  for (const auto* notice : {&odd, &odd_full, &odd_error}) {
    // Limits are counted in UTF-16 code units: at most 200 for a toast and 80 for an overlay.
    EXPECT_LE(molvex_core::utf16_length(notice->toast), 200u);
    EXPECT_LE(molvex_core::utf16_length(notice->overlay), 80u);
  }
}

}  // namespace
}  // namespace molvex_app

// Input, clipboard, files and cursor through a whole host session against our own answering peer
// (tests/host/host_fixture.hpp), under Xvfb so that input reaches a real X server.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "host/files/file_name.hpp"
#include "host/session/host_session.hpp"
#include "tests/core/temp_dir.hpp"
#include "tests/host/host_fixture.hpp"
#include "tests/platform/webrtc/sctp/sctp_pair.hpp"
#include "tests/platform/webrtc/sctp/sha256_digest.hpp"

namespace molvex_host::testing {
namespace {

namespace fs = std::filesystem;
using molvex_core::testing::TempDir;
using molvex_platform::webrtc::testing::pattern;
using molvex_platform::webrtc::testing::Sha256;

std::string run(const char* command) {
  FILE* p = ::popen(command, "r");
  if (!p) return {};
  std::string out;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::vector<unsigned char> file_digest(const fs::path& path) {
  Sha256 digest;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    digest.add(std::as_bytes(std::span(buf.data(), static_cast<std::size_t>(in.gcount()))));
  }
  return digest.done();
}

bool empty_dir(const fs::path& dir) { return !fs::exists(dir) || fs::is_empty(dir); }

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct Session {
  explicit Session(HostHarness::Options options) : h(std::move(options)) {}
  void start() {
    h.start();
    ASSERT_TRUE(h.log.wait([&] { return !h.log.connected.empty(); }));
    ctrl = h.viewer.channel("ctrl");
    file = h.viewer.channel("file");
    input = h.viewer.channel("input");
    ASSERT_TRUE(ctrl && file && input);
  }
  HostHarness h;
  std::shared_ptr<rtc::DataChannel> ctrl, file, input;
};

HostHarness::Options options_with(const fs::path& downloads) {
  HostHarness::Options o;
  o.real_encoder = false;
  o.downloads = downloads;
  return o;
}

// The page's side of "file": the host's messages read on a thread of their own (the pause, every
// "file-done" by id), and the page's holding back before a file's start while the host asked for a
// pause, and before each piece also while the channel buffers more than 1 MiB.
class PageFileSender {
 public:
  explicit PageFileSender(rtc::DataChannel& file) : file_(file), reader_([this] { read(); }) {}
  ~PageFileSender() {
    stop_ = true;
    reader_.join();
  }
  void hold_back(bool piece) {
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while ((paused_ || (piece && file_.buffered_amount() > (1u << 20))) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
  bool wait_done(std::size_t count, std::chrono::seconds limit) {
    return eventually([&] { return done().size() >= count; }, limit);
  }
  std::map<std::string, Json> done() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  // Each "file-ack" of a file, in order, and whether it came before that file's "file-done".
  std::vector<std::pair<std::uint64_t, bool>> acks(const std::string& id) {
    std::lock_guard lock(mutex_);
    return acks_[id];
  }
  bool paused() const { return paused_; }
  int pauses() const { return pauses_; }
  int resumes() const { return resumes_; }

 private:
  void read() {
    auto deadline = std::chrono::steady_clock::now() + 180s;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      auto event = file_.wait_next_event(50ms);
      auto* text = event ? std::get_if<rtc::TextMessage>(&*event) : nullptr;
      if (!text) continue;
      auto m = Json::parse(text->text);
      if (m["t"] == "file-pause") {
        paused_ = true;
        ++pauses_;
      } else if (m["t"] == "file-resume") {
        paused_ = false;
        ++resumes_;
      } else if (m["t"] == "file-done") {
        std::lock_guard lock(mutex_);
        done_[m["id"].get<std::string>()] = m;
      } else if (m["t"] == "file-ack") {
        std::lock_guard lock(mutex_);
        const std::string id = m["id"].get<std::string>();
        acks_[id].emplace_back(m["bytes"].get<std::uint64_t>(), done_.count(id) == 0);
      }
    }
  }

  rtc::DataChannel& file_;
  std::atomic<bool> paused_{false}, stop_{false};
  std::atomic<int> pauses_{0}, resumes_{0};
  std::mutex mutex_;
  std::map<std::string, Json> done_;
  std::map<std::string, std::vector<std::pair<std::uint64_t, bool>>> acks_;
  std::thread reader_;  // last: it starts once the rest exists
};

// The viewer page's sender: 16 KiB pieces, as the page sends them.
TEST(HostIoSession, A64MiBFileLandsIntactInTheDownloadsFolder) {
  TempDir tmp;
  Session s(options_with(tmp.path() / "下载"));
  s.start();
  constexpr std::size_t kTotal = 64u << 20, kPiece = 16384;
  PageFileSender page(*s.file);

  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.h.viewer.send(*s.file, Json{{"t", "file-start"}, {"id", "f-64"}, {"name", "大文件.bin"}, {"size", kTotal}}));
  Sha256 sent;
  bool send_failed = false;
  for (std::size_t offset = 0; offset < kTotal && !send_failed; offset += kPiece) {
    page.hold_back(true);
    auto bytes = pattern(kPiece, static_cast<unsigned>(offset / kPiece));
    sent.add(bytes);
    send_failed = s.file->send_binary(bytes).has_value();
  }
  ASSERT_FALSE(send_failed);
  ASSERT_TRUE(s.h.viewer.send(*s.file, Json{{"t", "file-end"}, {"id", "f-64"}}));
  EXPECT_TRUE(page.wait_done(1, 60s));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("64 MiB received in %.2f s: %.1f MB/s, %d pauses\n", seconds, kTotal / seconds / 1e6, page.pauses());

  auto done = page.done();
  ASSERT_EQ(done.count("f-64"), 1u);
  fs::path saved = tmp.path() / "下载" / "大文件.bin";
  EXPECT_EQ(done["f-64"].dump(), Json({{"t", "file-done"}, {"id", "f-64"}, {"path", saved.string()}}).dump());
  EXPECT_EQ(fs::file_size(saved), kTotal);
  EXPECT_EQ(file_digest(saved), sent.done());
  // The page's progress follows the host's disk: about one acknowledgement a written MiB, rising,
  // short of the whole (the "file-done" says the rest), each before the "file-done".
  const auto acks = page.acks("f-64");
  EXPECT_GE(acks.size(), 32u);
  for (std::size_t i = 0; i < acks.size(); ++i) {
    EXPECT_TRUE(acks[i].second) << i;
    EXPECT_LT(acks[i].first, kTotal) << i;
    if (i > 0) { EXPECT_GT(acks[i].first, acks[i - 1].first) << i; }
  }
  // The local user hears of it too: the shell is told the saved path once.
  std::lock_guard lock(s.h.log.mutex);
  EXPECT_EQ(s.h.log.files_saved, std::vector<std::string>{saved.string()});
}

// Many small files one after the other without waiting for each "file-done", as a viewer that
// honours "file-pause" may send them: every one is saved intact.
TEST(HostIoSession, ThreeHundredSmallFilesSentBackToBackAreAllSaved) {
  TempDir tmp;
  fs::path downloads = tmp.path() / "Downloads";
  Session s(options_with(downloads));
  s.start();
  constexpr int kFiles = 300;
  constexpr std::size_t kSize = 1024;
  PageFileSender page(*s.file);

  bool sent_all = true;
  for (int i = 0; i < kFiles && sent_all; ++i) {
    std::string id = fmt::format("f{}", i);
    page.hold_back(false);
    sent_all = s.h.viewer.send(*s.file, Json{{"t", "file-start"}, {"id", id}, {"name", fmt::format("小文件-{}.bin", i)},
                                             {"size", kSize}});
    page.hold_back(true);
    sent_all = sent_all && !s.file->send_binary(pattern(kSize, static_cast<unsigned>(i))).has_value();
    sent_all = sent_all && s.h.viewer.send(*s.file, Json{{"t", "file-end"}, {"id", id}});
  }
  ASSERT_TRUE(sent_all);
  EXPECT_TRUE(page.wait_done(kFiles, 120s));
  std::printf("%d files of %zu bytes: %d pauses, %d resumes\n", kFiles, kSize, page.pauses(), page.resumes());

  auto done = page.done();
  int saved = 0;
  std::string first_failure;
  for (int i = 0; i < kFiles; ++i) {
    auto it = done.find(fmt::format("f{}", i));
    if (it == done.end()) continue;
    fs::path path = downloads / fmt::format("小文件-{}.bin", i);
    if (it->second.dump() != Json({{"t", "file-done"}, {"id", it->first}, {"path", path.string()}}).dump()) {
      if (first_failure.empty()) first_failure = it->second.dump();
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto want = pattern(kSize, static_cast<unsigned>(i));
    saved += bytes.size() == kSize && std::memcmp(bytes.data(), want.data(), kSize) == 0;
  }
  EXPECT_EQ(saved, kFiles) << first_failure;
  EXPECT_FALSE(page.paused());  // every pause was lifted again
}

bool has_part_file(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (is_part_file_name(e.path().filename().string())) return true;
  }
  return false;
}

TEST(HostIoSession, PartialFilesGoWhenTheChannelClosesOrTheSessionEnds) {
  TempDir tmp;
  fs::path downloads = tmp.path() / "Downloads";
  {
    Session s(options_with(downloads));
    s.start();
    ASSERT_TRUE(s.h.viewer.send(*s.file, Json{{"t", "file-start"}, {"id", "a"}, {"name", "half.bin"}, {"size", 100000}}));
    ASSERT_FALSE(s.file->send_binary(pattern(30000, 1)).has_value());
    ASSERT_TRUE(eventually([&] { return has_part_file(downloads); }));
    EXPECT_FALSE(fs::exists(downloads / "half.bin"));  // never under its own name while partial
    s.file->close();
    EXPECT_TRUE(eventually([&] { return empty_dir(downloads); }));
  }
  {
    Session s(options_with(downloads));
    s.start();
    ASSERT_TRUE(s.h.viewer.send(*s.file, Json{{"t", "file-start"}, {"id", "b"}, {"name", "half.bin"}, {"size", 100000}}));
    ASSERT_FALSE(s.file->send_binary(pattern(30000, 2)).has_value());
    ASSERT_TRUE(eventually([&] { return has_part_file(downloads); }));
    EXPECT_FALSE(fs::exists(downloads / "half.bin"));  // never under its own name while partial
    ASSERT_TRUE(s.h.inbox_.send(Json::parse(R"({"kind":"hangup","reason":"user"})")));
    ASSERT_TRUE(s.h.wait_done());
    EXPECT_TRUE(empty_dir(downloads));
  }
}

std::set<std::string> saved_names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!is_part_file_name(e.path().filename().string())) out.insert(e.path().filename().string());
  }
  return out;
}

// Whether a thread of this process named `name` is inside system call `number` now.
bool thread_in_syscall(const std::string& name, long number) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream syscall(task.path() / "syscall");
    long current = -1;
    if (syscall >> current && current == number) return true;
  }
  return false;
}

bool has_thread(const std::string& name) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

// Runs the current test again in a child process under strace, whose fault injection slows the
// calls `inject` names, with `marker` set so that the child runs the test's body; the parent checks
// only that the child passed. False when strace is missing.
bool run_under_strace(const char* marker, const std::string& inject) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) return false;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  EXPECT_FALSE(ec);
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string command = fmt::format(
      // LeakSanitizer cannot run under ptrace.
      "{}=1 ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -qq --seccomp-bpf -o /dev/null {} "
      "'{}' --gtest_filter={}.{} --gtest_color=no 2>&1",
      marker, inject, self.string(), test->test_suite_name(), test->name());
  FILE* p = ::popen(command.c_str(), "r");
  EXPECT_TRUE(p);
  if (!p) return true;
  std::string out;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  std::fputs(out.c_str(), stdout);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run under strace failed";
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos);
  return true;
}

// The user's stop with a slow disk: every fsync takes a second (strace's fault injection, this
// test run again under it) while a viewer that ignores "file-pause" has sixteen files queued.
// The session ends within a second or so, and no file gets its name after the stop: the file in
// hand is deleted once the disk answers, the queued ones are never written. What stays is what
// both sides were told of before the end.
TEST(HostIoSession, ASlowDiskHoldsNeitherTheStopNorSavesAfterIt) {
  if (!std::getenv("MOLVEX_TEST_SLOW_FSYNC")) {
    if (!run_under_strace("MOLVEX_TEST_SLOW_FSYNC", "-e trace=fsync -e inject=fsync:delay_enter=1s")) {
      GTEST_SKIP() << "strace is not installed";
    }
    return;
  }
  struct Case {
    int files;
    std::size_t size;
  };
  // Many small files, and a few large ones sent in 64 KiB pieces.
  for (const Case c : {Case{16, 65536}, Case{8, 4u << 20}}) {
    SCOPED_TRACE(fmt::format("{} files of {} bytes", c.files, c.size));
    TempDir tmp;
    const fs::path downloads = tmp.path() / "Downloads";
    Session s(options_with(downloads));
    s.start();
    for (int i = 0; i < c.files; ++i) {
      const std::string id = fmt::format("slow-{}", i);
      ASSERT_TRUE(s.h.viewer.send(*s.file, Json{{"t", "file-start"}, {"id", id}, {"name", fmt::format("慢盘-{}.bin", i)},
                                               {"size", c.size}}));
      const auto bytes = pattern(c.size, static_cast<unsigned>(i));
      for (std::size_t at = 0; at < c.size; at += 65536) {
        const std::size_t n = std::min<std::size_t>(65536, c.size - at);
        ASSERT_TRUE(eventually([&] { return s.file->buffered_amount() < (4u << 20); }, 60s));
        ASSERT_FALSE(s.file->send_binary(std::vector<std::byte>(bytes.begin() + at, bytes.begin() + at + n)).has_value());
      }
      ASSERT_TRUE(s.h.viewer.send(*s.file, Json{{"t", "file-end"}, {"id", id}}));
    }
    // The first file is saved (two slow flushes: the file, its folder); the writer is then in a
    // later file's flush with the rest queued behind it.
    ASSERT_TRUE(eventually([&] { return !saved_names(downloads).empty(); }, 60s));
    const auto started = std::chrono::steady_clock::now();
    s.h.stop_inbox();
    const std::set<std::string> at_stop = saved_names(downloads);
    ASSERT_TRUE(s.h.wait_done(120s));
    const auto took = std::chrono::steady_clock::now() - started;
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    // The flush in hand at the stop ends within a second or two; its part file goes then, and
    // the writer ends.
    EXPECT_TRUE(eventually([&] { return !has_part_file(downloads) && !has_thread("molvex-file-rx"); }, 10s));
    const std::set<std::string> after = saved_names(downloads);
    std::set<std::string> announced;
    {
      std::lock_guard lock(s.h.log.mutex);
      for (const auto& path : s.h.log.files_saved) announced.insert(fs::path(path).filename().string());
    }
    std::printf("%d files of %zu bytes: stop took %lld ms with 1 s fsyncs; %zu files named before the stop, "
                "%zu announced, %zu kept\n",
                c.files, c.size, static_cast<long long>(took_ms), at_stop.size(), announced.size(), after.size());
    // Well under a second on an idle machine; the bound leaves room for a loaded one (before: 20 s and more).
    EXPECT_LT(took, 3s) << took_ms << " ms";
    // Nothing new after the stop; a file named just before it whose report the session had not
    // taken yet (its folder's flush was still slow) is gone again, as nobody was told of it.
    EXPECT_TRUE(std::includes(at_stop.begin(), at_stop.end(), after.begin(), after.end()));
    EXPECT_EQ(after, announced);
  }
}

// The stop while a complete file is being renamed to its own name, the rename slowed to five
// seconds (strace): the stop does not wait for it, and the file that the rename brings into
// Downloads after the stop goes again: neither the viewer nor the host's user was told of it.
TEST(HostIoSession, AFileRenamedAfterTheStopIsNotLeftUntold) {
  if (!std::getenv("MOLVEX_TEST_SLOW_RENAME")) {
    if (!run_under_strace("MOLVEX_TEST_SLOW_RENAME", "-e trace=renameat2 -e inject=renameat2:delay_enter=5s")) {
      GTEST_SKIP() << "strace is not installed";
    }
    return;
  }
  TempDir tmp;
  const fs::path downloads = tmp.path() / "Downloads";
  Session s(options_with(downloads));
  s.start();
  PageFileSender page(*s.file);
  ASSERT_TRUE(s.h.viewer.send(*s.file, Json{{"t", "file-start"}, {"id", "r"}, {"name", "改名中.bin"}, {"size", 100000}}));
  ASSERT_FALSE(s.file->send_binary(pattern(100000, 7)).has_value());
  ASSERT_TRUE(s.h.viewer.send(*s.file, Json{{"t", "file-end"}, {"id", "r"}}));
  ASSERT_TRUE(eventually([] { return thread_in_syscall("molvex-file-rx", SYS_renameat2); }, 30s));
  const auto started = std::chrono::steady_clock::now();
  s.h.stop_inbox();
  ASSERT_TRUE(s.h.wait_done(60s));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 4s) << "the stop waited for the rename";
  // The writer ends once the rename has returned.
  ASSERT_TRUE(eventually([] { return !has_thread("molvex-file-rx"); }, 30s));
  EXPECT_TRUE(empty_dir(downloads)) << fs::directory_iterator(downloads)->path();
  std::lock_guard lock(s.h.log.mutex);
  EXPECT_TRUE(s.h.log.files_saved.empty());
  EXPECT_TRUE(page.done().empty());
}

// Every failed save reaches the host's own user too, not only the viewer (a small tmpfs of the
// test's own, needs root): a full disk once while it stays full, then a read-only folder at once
// (another problem), and the full disk again once a file was saved in between.
TEST(HostIoSession, EveryFailedSaveIsToldToTheHostsUserToo) {
  using molvex_core::FileSaveProblem;
  TempDir tmp;
  const fs::path downloads = tmp.path() / "Downloads";
  fs::create_directory(downloads);
  if (::mount("tmpfs", downloads.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{downloads};
  auto remount = [&](unsigned long flags) {
    return ::mount("tmpfs", downloads.c_str(), "tmpfs", MS_REMOUNT | flags, "size=256k,mode=0700") == 0;
  };
  Session s(options_with(downloads));
  s.start();
  PageFileSender page(*s.file);
  // A file the free space cannot hold is refused at its start: no need to send its bytes.
  auto too_big = [&](const std::string& id) {
    EXPECT_TRUE(s.h.viewer.send(*s.file, Json{{"t", "file-start"}, {"id", id}, {"name", id + ".bin"}, {"size", 1 << 20}}));
    EXPECT_TRUE(eventually([&] { return page.done().count(id) > 0; }));
    return page.done()[id].value("error", "");
  };
  auto small = [&](const std::string& id) {
    EXPECT_TRUE(s.h.viewer.send(*s.file, Json{{"t", "file-start"}, {"id", id}, {"name", id + ".txt"}, {"size", 5}}));
    EXPECT_FALSE(s.file->send_binary(pattern(5, 3)).has_value());
    EXPECT_TRUE(s.h.viewer.send(*s.file, Json{{"t", "file-end"}, {"id", id}}));
    EXPECT_TRUE(eventually([&] { return page.done().count(id) > 0; }));
    return page.done()[id];
  };
  auto told = [&] {
    std::lock_guard lock(s.h.log.mutex);
    return s.h.log.files_not_saved;
  };
  using Told = std::vector<std::pair<FileSaveProblem, std::string>>;
  EXPECT_EQ(too_big("a"), "被控端磁盘空间不足");
  EXPECT_EQ(told(), (Told{{FileSaveProblem::no_space, (downloads / "a.bin").string()}}));
  EXPECT_EQ(too_big("b"), "被控端磁盘空间不足");
  EXPECT_EQ(told().size(), 1u) << "told once while the disk stays full";
  ASSERT_TRUE(remount(MS_RDONLY)) << std::strerror(errno);
  EXPECT_EQ(small("c").value("error", ""), "被控端无法创建文件");
  ASSERT_TRUE(remount(0)) << std::strerror(errno);
  EXPECT_EQ(small("d").value("path", ""), (downloads / "d.txt").string());
  EXPECT_EQ(too_big("e"), "被控端磁盘空间不足");
  EXPECT_EQ(told(), (Told{{FileSaveProblem::no_space, (downloads / "a.bin").string()},
                          {FileSaveProblem::read_only, (downloads / "c.txt").string()},
                          {FileSaveProblem::no_space, (downloads / "e.bin").string()}}));
}

TEST(HostIoSession, ViewerPointerMovesMoveTheXPointer) {
  TempDir tmp;
  auto o = options_with(tmp.path());
  o.width = 1920;
  o.height = 1080;
  Session s(o);
  s.h.deps.make_injector = {};  // the desktop's own injector: XTest on the test's Xvfb
  s.start();
  ASSERT_TRUE(s.h.viewer.send(*s.input, Json::parse(R"({"t":"mm","x":0.25,"y":0.5,"q":1})")));
  EXPECT_TRUE(eventually([] { return run("xdotool getmouselocation").starts_with("x:480 y:540 "); }))
      << run("xdotool getmouselocation");
  // A late copy on the unordered channel is dropped; the ctrl copy of a newer move is not.
  ASSERT_TRUE(s.h.viewer.send(*s.ctrl, Json::parse(R"({"t":"mm","x":0.75,"y":0.25,"q":3})")));
  ASSERT_TRUE(s.h.viewer.send(*s.input, Json::parse(R"({"t":"mm","x":0.1,"y":0.1,"q":2})")));
  ASSERT_TRUE(s.h.viewer.send(*s.ctrl, Json::parse(R"({"t":"mm","x":0.5,"y":0.75,"q":4})")));
  EXPECT_TRUE(eventually([] { return run("xdotool getmouselocation").starts_with("x:960 y:810 "); }))
      << run("xdotool getmouselocation");
  EXPECT_GT(last_input_ms.load(), 0u);
}

TEST(HostIoSession, KeysOnTheInputChannelAreIgnoredAndOnCtrlForwarded) {
  TempDir tmp;
  Session s(options_with(tmp.path()));
  std::atomic<int> injected{0};
  s.h.injected->before_call = [&](const std::string&) { ++injected; };
  s.start();
  ASSERT_TRUE(s.h.viewer.send(*s.input, Json::parse(R"({"t":"kd","code":"KeyQ"})")));
  ASSERT_TRUE(s.h.viewer.send(*s.ctrl, Json::parse(R"({"t":"kd","code":"KeyW"})")));
  ASSERT_TRUE(s.h.viewer.send(*s.ctrl, Json::parse(R"({"t":"ku","code":"KeyW"})")));
  ASSERT_TRUE(eventually([&] { return injected >= 2; }));
  s.h.inbox_.close();
  ASSERT_TRUE(s.h.wait_done());
  auto& calls = s.h.injected->calls;
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("key KeyQ"); }), 0);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("key KeyW"); }), 2);
}

TEST(HostIoSession, ClipboardBothWaysAndTheCursorOverCtrl) {
  TempDir tmp;
  Session s(options_with(tmp.path()));
  s.h.log.clipboard_text = "copied before the session";
  s.h.deps.make_cursor_probe = [] {
    return CursorProbe{[] { return std::optional<PointerPoint>(PointerPoint{160, 60}); },
                       [] { return molvex_media::CursorShape("hand"); }};
  };
  s.start();
  auto cur = s.h.viewer.next_message(*s.ctrl, "cur");
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->dump(), R"({"t":"cur","x":0.5,"y":0.25,"s":"hand"})");

  // Viewer → host, and no echo.
  ASSERT_TRUE(s.h.viewer.send(*s.ctrl, Json{{"t", "clip"}, {"text", "来自控制端"}}));
  ASSERT_TRUE(s.h.log.wait([&] { return !s.h.log.clipboard_sets.empty(); }));
  {
    std::lock_guard lock(s.h.log.mutex);
    EXPECT_EQ(s.h.log.clipboard_sets[0], "来自控制端");
    s.h.log.clipboard_text = "来自控制端";
  }
  // Host → viewer: the next change goes out; the text from before the session never did.
  {
    std::lock_guard lock(s.h.log.mutex);
    s.h.log.clipboard_text = "被控端复制";
  }
  auto clip = s.h.viewer.next_message(*s.ctrl, "clip", 10s);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->dump(), R"({"t":"clip","text":"被控端复制"})");
}

// Sends `count` copies of a ctrl message in bursts of 200, each answered by a pong: once it has
// returned, the session has handled them all.
bool send_in_bursts(Session& s, Json message, int count) {
  for (int sent = 0; sent < count;) {
    for (int i = 0; i < 200 && sent < count; ++i, ++sent) {
      if (message.contains("text")) message["text"] = fmt::format("剪贴板 {}", sent);
      if (!s.h.viewer.send(*s.ctrl, message)) return false;
    }
    if (!s.h.viewer.send(*s.ctrl, Json{{"t", "ping"}, {"ts", sent}})) return false;
    if (!s.h.viewer.next_message(*s.ctrl, "pong", 20s)) return false;
  }
  return true;
}

// Input that a slow desktop has not injected yet when the session ends is dropped: whichever way
// it ends, nothing of it is injected after the end (only the held keys are released), and the
// session is done within 5 s. The injector takes 1 ms per event, as an X server under load may;
// the flood of 8000 key presses is some 8 s of it.
TEST(HostIoSession, QueuedInputIsDroppedAtEveryEnd) {
  struct EndPath {
    const char* name;
    std::function<void(Session&)> end;
    bool reported;  // on_end marks the end; else the shell's stop
  };
  std::atomic<bool> fail_listing{false};
  const EndPath paths[] = {
      {"hangup",
       [](Session& s) { ASSERT_TRUE(s.h.inbox_.send(Json::parse(R"({"kind":"hangup","reason":"user"})"))); }, true},
      {"ctrl closed", [](Session& s) { s.ctrl->close(); }, true},
      {"shell stop", [](Session& s) { s.h.stop_inbox(); }, false},
      {"peer closed", [](Session& s) { s.h.viewer.pc()->close(); }, true},
      {"session task failed",
       [&](Session& s) {
         fail_listing = true;  // the display listing throws inside the switch handler
         ASSERT_TRUE(s.h.viewer.send(*s.ctrl, Json::parse(R"({"t":"switch-display","id":"2"})")));
       },
       true},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    TempDir tmp;
    Session s(options_with(tmp.path()));
    fail_listing = false;
    auto list = s.h.deps.list_displays;
    s.h.deps.list_displays = [list, &fail_listing] {
      if (fail_listing) throw std::runtime_error("listing failed");
      return list();
    };
    struct Call {
      std::string text;
      bool after_end;  // the end was reported (or the shell's stop sent) when the call began
    };
    std::mutex mutex;
    std::vector<Call> calls;
    std::atomic<bool> stop_sent{false};
    s.h.injected->before_call = [&](const std::string& call) {
      bool after_end = path.reported ? s.h.log.end_count() > 0 : stop_sent.load();
      std::this_thread::sleep_for(1ms);
      std::lock_guard lock(mutex);
      calls.push_back({call, after_end});
    };
    s.start();
    ASSERT_TRUE(s.h.viewer.send(*s.ctrl, Json::parse(R"({"t":"kd","code":"ShiftLeft"})")));
    ASSERT_TRUE(send_in_bursts(s, Json::parse(R"({"t":"kd","code":"KeyA"})"), 8000));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return calls.size() >= 20;
    }));

    auto started = std::chrono::steady_clock::now();
    stop_sent = true;
    path.end(s);
    ASSERT_TRUE(s.h.wait_done(20s));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    std::lock_guard lock(mutex);
    // The end is reported only once the worker has stopped: after it, the held keys are released
    // and nothing else. The shell's stop drops the queued input itself, at once: only the event
    // the worker had in hand when it came may still be injected.
    std::vector<std::string> foreign;
    for (const auto& call : calls) {
      if (call.after_end && call.text != "key ShiftLeft up" && call.text != "key KeyA up") {
        foreign.push_back(call.text);
      }
    }
    const std::size_t after_end = foreign.size();
    foreign.resize(std::min<std::size_t>(after_end, 8));
    EXPECT_LE(after_end, path.reported ? 0u : 1u) << "the first: " << fmt::format("{}", fmt::join(foreign, ", "));
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls.back().text == "key ShiftLeft up" || calls.back().text == "key KeyA up") << calls.back().text;
  }
}

// A flood of "clip" costs one clipboard write at a time, the newest text winning: a capture
// reopen (a quality switch) does not wait behind it, and the session stops within 5 s.
TEST(HostIoSession, ClipboardFloodDoesNotHoldTheStop) {
  TempDir tmp;
  auto o = options_with(tmp.path());
  o.clipboard_write_time = 10ms;
  Session s(o);
  s.start();
  constexpr int kClips = 4000;  // 10 s of writes one by one on four threads
  ASSERT_TRUE(send_in_bursts(s, Json{{"t", "clip"}, {"text", "剪贴板"}}, kClips));
  ASSERT_TRUE(s.h.viewer.send(*s.ctrl, Json::parse(R"({"t":"quality","level":"hd"})")));  // reopens the capture
  std::this_thread::sleep_for(300ms);  // lets the switch reach the session before the stop
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.h.inbox_.send(Json::parse(R"({"kind":"hangup","reason":"user"})")));
  ASSERT_TRUE(s.h.wait_done(30s));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  ::testing::Test::RecordProperty("stop_ms",
                                  static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  std::lock_guard lock(s.h.log.mutex);
  EXPECT_LT(s.h.log.clipboard_sets.size(), static_cast<std::size_t>(kClips / 4));
  ::testing::Test::RecordProperty("clipboard_writes", static_cast<int>(s.h.log.clipboard_sets.size()));
}

}  // namespace
}  // namespace molvex_host::testing

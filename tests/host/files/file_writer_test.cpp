// The writer thread against a temporary downloads folder: unique names, partial files deleted on
// every unfinished path, the unsafe folders refused, and the end-to-end path with the receiver.
#include "host/files/file_writer.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "host/files/downloads_folder.hpp"
#include "host/files/file_receiver.hpp"
#include "tests/core/temp_dir.hpp"

namespace molvex_host {
namespace {

namespace fs = std::filesystem;
using molvex_core::testing::read_file;
using molvex_core::testing::TempDir;
using molvex_core::testing::write_file;
using namespace std::chrono_literals;
using namespace std::string_literals;

class Results {
 public:
  void post(WriterResult r) {
    std::lock_guard lock(mutex_);
    if (const auto* w = std::get_if<WriterWritten>(&r)) {
      written_ += w->bytes;
      acks_.emplace_back(w->id, w->file_bytes);
    } else {
      items_.push_back(std::move(r));
    }
    cv_.notify_all();
  }
  // Each Written report's file and its bytes on disk ("" and 0: nothing for the viewer).
  std::vector<std::pair<std::string, std::uint64_t>> acks() {
    std::lock_guard lock(mutex_);
    return acks_;
  }
  // Waits for the n-th reported outcome (Saved or Failed).
  WriterResult wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, 10s, [&] { return items_.size() >= n; })) return WriterFailed{"", "timeout"};
    return items_[n - 1];
  }
  std::uint64_t written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<WriterResult> items_;
  std::vector<std::pair<std::string, std::uint64_t>> acks_;
  std::uint64_t written_ = 0;
};

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class FileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = (tmp_.path() / "Downloads").string();
    writer_ = start_file_writer("conn-1", [this](WriterResult r) { results_.post(std::move(r)); });
  }
  void send(FileWriterCommand c) { writer_.sender.send(std::move(c)); }
  void save(const std::string& id, const std::string& name, const std::string& content) {
    send(WriterStart{id, name, folder_});
    send(WriterChunk{id, bytes_of(content)});
    send(WriterFinish{id});
  }

  TempDir tmp_;
  std::string folder_;
  Results results_;
  FileWriter writer_;
};

TEST_F(FileWriterTest, SavesUnderUniqueNamesInACreatedFolder) {
  save("1", "report.pdf", "one");
  save("2", "report.pdf", "two");
  save("3", "archive.tar.gz", "");
  save("4", "archive.tar.gz", "x");
  save("5", "../../escape.txt", "e");
  auto r1 = std::get<WriterSaved>(results_.wait(1));
  EXPECT_EQ(r1.path, folder_ + "/report.pdf");
  EXPECT_EQ(std::get<WriterSaved>(results_.wait(2)).path, folder_ + "/report (1).pdf");
  EXPECT_EQ(std::get<WriterSaved>(results_.wait(4)).path, folder_ + "/archive.tar (1).gz");
  EXPECT_EQ(std::get<WriterSaved>(results_.wait(5)).path, folder_ + "/escape.txt");
  EXPECT_EQ(read_file(folder_ + "/report (1).pdf"), "two");
  EXPECT_EQ(read_file(folder_ + "/archive.tar.gz"), "");
  EXPECT_EQ(names_in(tmp_.path()), std::vector<std::string>{"Downloads"});
}

TEST_F(FileWriterTest, UnfinishedFilesAreDeleted) {
  // Aborted.
  send(WriterStart{"a", "aborted.bin", folder_});
  send(WriterChunk{"a", bytes_of("partial")});
  send(WriterAbort{"a"});
  // Replaced by a second start under the same id: the first partial file goes.
  send(WriterStart{"r", "first.bin", folder_});
  send(WriterChunk{"r", bytes_of("partial")});
  send(WriterStart{"r", "second.bin", folder_});
  send(WriterFinish{"r"});
  const auto second = std::get<WriterSaved>(results_.wait(1));
  EXPECT_EQ(second.path, folder_ + "/second.bin");
  EXPECT_TRUE(writer_.sender.claim_saved(second.path));  // the session told both sides of it
  // Finish of an unknown id.
  send(WriterFinish{"nobody"});
  EXPECT_EQ(std::get<WriterFailed>(results_.wait(2)).error, kCannotCreateText);
  // Left unfinished when the session goes.
  send(WriterStart{"left", "left.bin", folder_});
  send(WriterChunk{"left", bytes_of("partial")});
  stop_file_writer(writer_);
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"second.bin"});
  EXPECT_EQ(results_.written(), 21u);  // every chunk is reported written, known id or not
}

TEST_F(FileWriterTest, FolderThatCannotBeCreatedFailsAtFinish) {
  write_file(tmp_.path() / "plainfile", "x");
  send(WriterStart{"f", "a.txt", (tmp_.path() / "plainfile" / "sub").string()});
  send(WriterChunk{"f", bytes_of("data")});
  send(WriterFinish{"f"});
  EXPECT_EQ(std::get<WriterFailed>(results_.wait(1)).error, kCannotCreateText);
}

TEST_F(FileWriterTest, UnsafeFoldersAreRefused) {
  // Writable by others without the sticky bit.
  fs::path open_dir = tmp_.path() / "open";
  fs::create_directory(open_dir);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  send(WriterStart{"1", "a.txt", open_dir.string()});
  send(WriterFinish{"1"});
  EXPECT_EQ(std::get<WriterFailed>(results_.wait(1)).error, kUnsafeFolderText);
  // Sticky and writable by others, but ours: accepted.
  fs::path sticky = tmp_.path() / "sticky";
  fs::create_directory(sticky);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  send(WriterStart{"2", "a.txt", sticky.string()});
  send(WriterFinish{"2"});
  EXPECT_TRUE(std::holds_alternative<WriterSaved>(results_.wait(2)));
  // A folder, or a symlink to a folder, that another user owns.
  fs::path foreign;
  if (::geteuid() == 0) {
    foreign = tmp_.path() / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  } else {
    foreign = "/usr";
  }
  fs::path link = tmp_.path() / "Downloads-link";
  fs::create_directory_symlink(foreign, link);
  send(WriterStart{"3", "a.txt", link.string()});
  send(WriterFinish{"3"});
  EXPECT_EQ(std::get<WriterFailed>(results_.wait(3)).error, kUnsafeFolderText);
  send(WriterStart{"4", "a.txt", foreign.string()});
  send(WriterFinish{"4"});
  EXPECT_EQ(std::get<WriterFailed>(results_.wait(4)).error, kUnsafeFolderText);
  // A symlink to a folder of our own is fine.
  fs::path own = tmp_.path() / "own";
  fs::create_directory(own);
  ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
  fs::create_directory_symlink(own, tmp_.path() / "own-link");
  send(WriterStart{"5", "a.txt", (tmp_.path() / "own-link").string()});
  send(WriterFinish{"5"});
  EXPECT_TRUE(std::holds_alternative<WriterSaved>(results_.wait(5)));
  if (::geteuid() == 0) {
    EXPECT_TRUE(fs::is_empty(foreign));
  }
}

TEST_F(FileWriterTest, APlantedSymlinkIsNeverFollowed) {
  fs::create_directories(folder_);
  fs::path target = tmp_.path() / "target.txt";
  write_file(target, "keep");
  fs::create_symlink(target, fs::path(folder_) / "note.txt");
  save("s", "note.txt", "peer data");
  EXPECT_EQ(std::get<WriterSaved>(results_.wait(1)).path, folder_ + "/note (1).txt");
  EXPECT_EQ(read_file(target), "keep");
}

TEST_F(FileWriterTest, APanicWhileFinishingDeletesTheFile) {
  stop_file_writer(writer_);
  writer_ = start_file_writer("conn-1", [this](WriterResult r) { results_.post(std::move(r)); },
                              [](const FileWriterCommand& c) {
                                if (std::holds_alternative<WriterFinish>(c)) throw std::runtime_error("boom");
                              });
  save("p", "p.bin", "data");
  EXPECT_EQ(std::get<WriterFailed>(results_.wait(1)).error, kWriterPanicText);
  save("q", "q.bin", "data");  // the thread goes on with the next command
  EXPECT_EQ(std::get<WriterFailed>(results_.wait(2)).error, kWriterPanicText);
  EXPECT_TRUE(names_in(folder_).empty());
}

// A slow disk never holds the session's end: with the thread inside the flush of the first of
// five files (a hook that waits stands for the disk), the writer's release returns at once; the
// file in hand gets no name after the end, nothing queued is written, and once the disk answers
// the thread deletes its part file and ends.
TEST(FileWriterEnd, ASlowFlushHoldsNeitherTheEndNorNamesAFileAfterIt) {
  TempDir tmp;
  const std::string folder = (tmp.path() / "Downloads").string();
  struct Probe {
    std::mutex mutex;
    std::condition_variable cv;
    bool in_flush = false, disk_answers = false;
    int saved = 0;
  };
  auto probe = std::make_shared<Probe>();
  auto writer = std::make_unique<FileWriter>(start_file_writer(
      "conn-1",
      [probe](WriterResult r) {
        std::lock_guard lock(probe->mutex);
        if (std::holds_alternative<WriterSaved>(r)) ++probe->saved;
      },
      [probe](const FileWriterCommand& c) {
        if (!std::holds_alternative<WriterFinish>(c)) return;
        std::unique_lock lock(probe->mutex);
        probe->in_flush = true;
        probe->cv.notify_all();
        probe->cv.wait_for(lock, 10s, [&] { return probe->disk_answers; });
      }));
  for (int i = 0; i < 5; ++i) {
    const std::string id = std::to_string(i);
    writer->sender.send(WriterStart{id, "f" + id + ".bin", folder});
    writer->sender.send(WriterChunk{id, bytes_of("data")});
    writer->sender.send(WriterFinish{id});
  }
  {
    std::unique_lock lock(probe->mutex);
    ASSERT_TRUE(probe->cv.wait_for(lock, 10s, [&] { return probe->in_flush; }));
  }
  const auto started = std::chrono::steady_clock::now();
  writer.reset();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  {
    std::lock_guard lock(probe->mutex);
    probe->disk_answers = true;
    probe->cv.notify_all();
  }
  // The thread holds the probe until it ends.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (probe.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(probe.use_count(), 1) << "the writer thread did not end";
  EXPECT_EQ(probe->saved, 0);
  EXPECT_TRUE(names_in(folder).empty()) << names_in(folder).front();
}

// A saved file is kept only once the session took its report (and so told both sides): one whose
// report still waited in the session's queue at the end goes again, as the stop leaves it unread.
// Another file put under that name meanwhile is not touched.
TEST_F(FileWriterTest, ASavedFileStaysOnlyOnceTheSessionTookItsReport) {
  save("a", "claimed.txt", "a");
  const auto a = std::get<WriterSaved>(results_.wait(1));
  EXPECT_TRUE(writer_.sender.claim_saved(a.path));
  EXPECT_FALSE(writer_.sender.claim_saved(a.path)) << "taken once";
  save("b", "unclaimed.txt", "b");
  const auto b = std::get<WriterSaved>(results_.wait(2));
  save("c", "replaced.txt", "c");
  const auto c = std::get<WriterSaved>(results_.wait(3));
  fs::remove(c.path);
  write_file(c.path, "someone else's");
  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"claimed.txt", "replaced.txt", "unclaimed.txt"}));
  stop_file_writer(writer_);
  EXPECT_FALSE(writer_.sender.claim_saved(b.path)) << "too late: the session has ended";
  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"claimed.txt", "replaced.txt"}));
  EXPECT_EQ(read_file(c.path), "someone else's");
}

TEST_F(FileWriterTest, AFileKeepsAHiddenPartNameUntilItIsComplete) {
  ASSERT_EQ(fs::create_directory(folder_), true);
  // Left by a crash: removed at the first start. One still locked by a live transfer stays.
  write_file(fs::path(folder_) / ".old.pdf.0badc0de.molvex-part", "truncated");
  write_file(fs::path(folder_) / ".live.pdf.12345678.molvex-part", "busy");
  write_file(fs::path(folder_) / "kept.molvex-part", "not ours: no leading dot");
  UniqueFd live(::open((folder_ + "/.live.pdf.12345678.molvex-part").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(live.get(), LOCK_EX | LOCK_NB), 0);

  send(WriterStart{"r", "report.pdf", folder_, 9});
  send(WriterChunk{"r", bytes_of("part")});
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (results_.written() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  auto names = names_in(folder_);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], ".live.pdf.12345678.molvex-part");
  EXPECT_TRUE(names[1].starts_with(".report.pdf.") && names[1].ends_with(".molvex-part")) << names[1];
  EXPECT_EQ(names[2], "kept.molvex-part");
  send(WriterChunk{"r", bytes_of(" done")});
  send(WriterFinish{"r"});
  EXPECT_EQ(std::get<WriterSaved>(results_.wait(1)).path, folder_ + "/report.pdf");
  EXPECT_EQ(read_file(folder_ + "/report.pdf"), "part done");
  EXPECT_EQ(names_in(folder_),
            (std::vector<std::string>{".live.pdf.12345678.molvex-part", "kept.molvex-part", "report.pdf"}));
}

// A host killed mid-transfer leaves its hidden part file; the next start deletes it, and nothing
// else: not a part file still being written, nor anything not named as ours, nor a link or folder
// with our naming. A folder that does not exist is not created.
TEST(DownloadLeftovers, APartFileOfAKilledHostGoesAtTheNextStart) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "Downloads";
  pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    FileWriter writer = start_file_writer("conn-k", [](WriterResult) {});
    writer.sender.send(WriterStart{"k", "big.iso", folder.string(), 1 << 20});
    writer.sender.send(WriterChunk{"k", bytes_of("the first chunk")});
    while (true) ::pause();
  }
  auto part_written = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      if (e.path().filename().string().starts_with(".big.iso.") && e.file_size(ec) == 15) return true;
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!part_written() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ::kill(host, SIGKILL);
  ::waitpid(host, nullptr, 0);
  ASSERT_TRUE(part_written()) << "the writer never wrote its part file";

  write_file(folder / ".old.pdf.0badc0de.molvex-part", "truncated");
  write_file(folder / ".live.pdf.12345678.molvex-part", "busy");
  UniqueFd live(::open((folder / ".live.pdf.12345678.molvex-part").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(live.get(), LOCK_EX | LOCK_NB), 0);
  write_file(folder / "kept.molvex-part", "no leading dot");
  write_file(folder / ".notes.molvex-part", "no tag");
  write_file(folder / ".a.0badc0de.molvex-part.txt", "another ending");
  fs::create_directory(folder / ".dir.0badc0de.molvex-part");
  write_file(tmp.path() / "elsewhere", "x");
  fs::create_symlink(tmp.path() / "elsewhere", folder / ".link.0badc0de.molvex-part");
  write_file(folder / "report.pdf", "a finished file");
  std::vector<std::string> kept{".a.0badc0de.molvex-part.txt", ".dir.0badc0de.molvex-part",
                                ".link.0badc0de.molvex-part", ".live.pdf.12345678.molvex-part",
                                ".notes.molvex-part", "kept.molvex-part", "report.pdf"};
  if (::geteuid() == 0) {  // another user's file is not ours to delete, whatever its name
    write_file(folder / ".other.pdf.0badc0de.molvex-part", "theirs");
    ASSERT_EQ(::chown((folder / ".other.pdf.0badc0de.molvex-part").c_str(), 65534, 65534), 0);
    kept.insert(kept.begin() + 5, ".other.pdf.0badc0de.molvex-part");
  }

  EXPECT_EQ(remove_download_leftovers(folder), 2u);
  EXPECT_EQ(names_in(folder), kept);
  EXPECT_EQ(read_file(tmp.path() / "elsewhere"), "x");
  EXPECT_EQ(remove_download_leftovers(tmp.path() / "missing"), 0u);
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

TEST_F(FileWriterTest, CopiesAreNumberedPastTakenNamesAndIntoGaps) {
  fs::create_directory(folder_);
  write_file(fs::path(folder_) / "a.txt", "");
  for (int n = 1; n <= 40; ++n) write_file(fs::path(folder_) / ("a (" + std::to_string(n) + ").txt"), "");
  save("1", "a.txt", "x");
  EXPECT_EQ(std::get<WriterSaved>(results_.wait(1)).path, folder_ + "/a (41).txt");
  // Every number up to 999 taken but one: the gap is found.
  write_file(fs::path(folder_) / "b", "");
  for (int n = 1; n <= 999; ++n) {
    if (n != 500) write_file(fs::path(folder_) / ("b (" + std::to_string(n) + ")"), "");
  }
  save("2", "b", "y");
  EXPECT_EQ(std::get<WriterSaved>(results_.wait(2)).path, folder_ + "/b (500)");
  save("3", "b", "z");
  EXPECT_EQ(std::get<WriterFailed>(results_.wait(3)).error, "保存失败："s + kNoFreeNameText);
  EXPECT_EQ(names_in(folder_).size(), 1u + 41 + 1 + 999);  // no part file left
}

// Each batch written into a file short of its announced size says how much of it is on disk (the
// viewer's progress); the last batch does not, nor bytes that were not written.
TEST_F(FileWriterTest, WrittenReportsCountTheFilesBytesOnDisk) {
  send(WriterStart{"f", "f.bin", folder_, 10});
  for (const char* part : {"abc", "defg", "hij"}) send(WriterChunk{"f", bytes_of(part)});
  send(WriterChunk{"nobody", bytes_of("xy")});
  send(WriterFinish{"f"});
  EXPECT_EQ(std::get<WriterSaved>(results_.wait(1)).id, "f");
  using Ack = std::pair<std::string, std::uint64_t>;
  EXPECT_EQ(results_.acks(), (std::vector<Ack>{{"f", 3}, {"f", 7}, {"", 0}, {"", 0}}));
  EXPECT_EQ(results_.written(), 12u);
}

TEST_F(FileWriterTest, MoreThanTheFreeSpaceIsRefusedAtOnce) {
  send(WriterStart{"big", "big.iso", folder_, std::uint64_t{1} << 62});
  const auto refused = std::get<WriterFailed>(results_.wait(1));
  EXPECT_EQ(refused.error, kNoSpaceText);
  // The host's own user is told too, of the file and where it was meant to go.
  EXPECT_EQ(refused.problem, molvex_core::FileSaveProblem::no_space);
  EXPECT_EQ(refused.path, folder_ + "/big.iso");
  send(WriterChunk{"big", bytes_of("ignored")});
  send(WriterFinish{"big"});  // answered already: no second answer
  save("next", "next.txt", "n");
  EXPECT_EQ(std::get<WriterSaved>(results_.wait(2)).id, "next");
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"next.txt"});
}

// A full disk mid-file, on a small tmpfs of the test's own (needs root, as in CI).
TEST_F(FileWriterTest, AWriteErrorDeletesThePartialFileAndAnswersAtOnce) {
  fs::create_directory(folder_);
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{folder_};
  std::vector<std::uint8_t> block(128 * 1024, 0x42);
  send(WriterStart{"f", "full.bin", folder_, 200 * 1024});  // fits when announced
  send(WriterChunk{"f", block});
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (results_.written() < block.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  write_file(fs::path(folder_) / "other.bin", std::string(100 * 1024, 'o'));  // someone else fills it
  send(WriterChunk{"f", block});
  // Answered before the viewer's end, with the partial file gone.
  auto failed = std::get<WriterFailed>(results_.wait(1));
  EXPECT_EQ(failed.id, "f");
  EXPECT_EQ(failed.error, kNoSpaceText);
  EXPECT_EQ(failed.problem, molvex_core::FileSaveProblem::no_space);
  EXPECT_EQ(failed.path, folder_ + "/full.bin");
  send(WriterFinish{"f"});
  send(WriterStart{"g", "g.txt", folder_, 1});
  send(WriterChunk{"g", bytes_of("g")});
  send(WriterFinish{"g"});
  EXPECT_EQ(std::get<WriterSaved>(results_.wait(2)).id, "g");
  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"g.txt", "other.bin"}));
  stop_file_writer(writer_);
}

TEST(FileWriterQueue, BoundedInCountAndBytesAndAbandonedFilesLeaveIt) {
  auto state = std::make_shared<detail::WriterQueueState>();
  FileWriterSender sender(state);  // no thread: nothing is taken off
  // Start and Abort pairs of a viewer restarting forever: nothing piles up.
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(sender.send(WriterStart{"x" + std::to_string(i), "a.bin", "/d", 1}));
    ASSERT_TRUE(sender.send(WriterAbort{"x" + std::to_string(i)}));
  }
  EXPECT_TRUE(state->items.empty());
  EXPECT_EQ(state->bytes, 0u);
  // Chunks dropped with their file still count as written for the session's flow control.
  ASSERT_TRUE(sender.send(WriterStart{"c", "c.bin", "/d", 100}));
  ASSERT_TRUE(sender.send(WriterChunk{"c", std::vector<std::uint8_t>(100)}));
  ASSERT_TRUE(sender.send(WriterAbort{"c"}));
  EXPECT_TRUE(state->items.empty());
  EXPECT_EQ(state->dropped, 100u);
  // Count: finished empty files.
  std::size_t accepted = 0;
  for (int i = 0; i < 1000; ++i) {
    if (!sender.send(WriterStart{std::to_string(i), "a.bin", "/d", 0})) break;
    ++accepted;
    ASSERT_TRUE(sender.send(WriterFinish{std::to_string(i)}));  // a finish is always taken
  }
  EXPECT_LE(state->items.size(), kWriterQueueCount + 1);
  EXPECT_LT(accepted, 1000u);
  // Bytes: a chunk beyond the bound is refused.
  auto bytes_state = std::make_shared<detail::WriterQueueState>();
  FileWriterSender bytes_sender(bytes_state);
  ASSERT_TRUE(bytes_sender.send(WriterStart{"b", "b.bin", "/d", 1 << 30}));
  std::size_t chunks = 0;
  while (chunks < 100 && bytes_sender.send(WriterChunk{"b", std::vector<std::uint8_t>(1 << 20)})) ++chunks;
  EXPECT_LT(chunks, 100u);
  EXPECT_LE(bytes_state->bytes, kWriterQueueBytes);
  // An abort after a finish of an earlier file under the same id leaves that file alone.
  ASSERT_TRUE(bytes_sender.send(WriterFinish{"b"}));
  ASSERT_TRUE(bytes_sender.send(WriterStart{"b", "again.bin", "/d", 1}));
  ASSERT_TRUE(bytes_sender.send(WriterAbort{"b"}));
  EXPECT_TRUE(std::holds_alternative<WriterFinish>(bytes_state->items.back()));
  EXPECT_EQ(bytes_state->items.size(), 2u + chunks);
}

TEST(FileReception, ReceiverAndWriterTogether) {
  TempDir tmp;
  std::string folder = (tmp.path() / "Downloads").string();
  Results results;
  std::mutex mutex;
  std::vector<WriterResult> for_session;
  std::condition_variable cv;
  FileWriter writer = start_file_writer("c", [&](WriterResult r) {
    std::lock_guard lock(mutex);
    for_session.push_back(std::move(r));
    cv.notify_all();
  });
  FileReceiver rx([&](FileWriterCommand c) { return writer.sender.send(std::move(c)); }, folder, {});

  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131);
  rx.handle_file_message(R"({"t":"file-start","id":"u1","name":"数据.bin","size":3145745})");
  for (std::size_t off = 0; off < content.size(); off += 16384) {
    std::size_t n = std::min<std::size_t>(16384, content.size() - off);
    rx.accept_file_chunk(std::span(reinterpret_cast<const std::uint8_t*>(content.data()) + off, n));
  }
  rx.handle_file_message(R"({"t":"file-end","id":"u1"})");
  // A second transfer left half-way by a closed channel.
  rx.handle_file_message(R"({"t":"file-start","id":"u2","name":"half.bin","size":100})");
  std::vector<std::uint8_t> half(50, 1);
  rx.accept_file_chunk(half);
  rx.abort_current_file();

  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (answer.empty() && std::chrono::steady_clock::now() < deadline) {
    std::vector<WriterResult> batch;
    {
      std::unique_lock lock(mutex);
      cv.wait_for(lock, 100ms, [&] { return !for_session.empty(); });
      batch.swap(for_session);
    }
    for (auto& r : batch) {
      // As the session does: a saved file is claimed before both sides are told.
      if (const auto* saved = std::get_if<WriterSaved>(&r)) {
        EXPECT_TRUE(writer.sender.claim_saved(saved->path));
      }
      rx.send_file_done(r);
    }
    for (auto& m : rx.take_outgoing()) {
      if (m["t"] == "file-done") answer = m.dump();
    }
  }
  EXPECT_EQ(answer, R"({"t":"file-done","id":"u1","path":")" + folder + R"(/数据.bin"})");
  stop_file_writer(writer);
  EXPECT_EQ(read_file(folder + "/数据.bin"), content);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"数据.bin"});
}

}  // namespace
}  // namespace molvex_host

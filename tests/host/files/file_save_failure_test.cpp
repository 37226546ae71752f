// A received file not saved for a reason on this machine: the writer names the problem, and the
// host's own user hears of each kind at its first failure, then at most once in a while.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "host/files/file_save_notices.hpp"
#include "host/files/file_writer.hpp"
#include "tests/core/temp_dir.hpp"

namespace molvex_host {
namespace {

namespace fs = std::filesystem;
using molvex_core::testing::TempDir;
using molvex_core::testing::write_file;
using namespace std::chrono_literals;

// The writer's failures, in order (Written reports are left out).
class Outcomes {
 public:
  void post(WriterResult r) {
    std::lock_guard lock(mutex_);
    if (auto* failed = std::get_if<WriterFailed>(&r)) failed_.push_back(std::move(*failed));
    if (std::holds_alternative<WriterSaved>(r)) failed_.emplace_back();  // counts, as a failure would not
    cv_.notify_all();
  }
  std::optional<WriterFailed> wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, 30s, [&] { return failed_.size() >= n; })) return std::nullopt;
    return failed_[n - 1];
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<WriterFailed> failed_;
};

// Every failure of this machine's names its problem and the path the file would have had, for the
// host's own user; the viewer's own doing (a file-end for a file never started) does not. A disk
// that fails its flush with EIO used to reach the viewer only.
TEST(FileWriterProblems, EveryFailureOfThisMachineNamesItsProblem) {
  using molvex_core::FileSaveProblem;
  TempDir tmp;
  const std::string folder = (tmp.path() / "Downloads").string();
  write_file(tmp.path() / "not-a-folder", "");
  fs::create_directory(tmp.path() / "shared");
  fs::permissions(tmp.path() / "shared", fs::perms::all);  // writable by anyone, no sticky bit
  Outcomes results;
  FileWriter writer = start_file_writer(
      "conn-1", [&](WriterResult r) { results.post(std::move(r)); }, {}, {}, [](int) { return EIO; });
  auto save = [&](const std::string& id, const std::string& in) {
    writer.sender.send(WriterStart{id, id + ".txt", in, 1});
    writer.sender.send(WriterChunk{id, std::vector<std::uint8_t>{'x'}});
    writer.sender.send(WriterFinish{id});
  };
  save("eio", folder);
  save("notdir", (tmp.path() / "not-a-folder" / "sub").string());
  save("unsafe", (tmp.path() / "shared").string());
  writer.sender.send(WriterFinish{"never-started"});
  struct Expected {
    std::string error;
    std::optional<FileSaveProblem> problem;
    std::string path, reason;
  };
  const std::vector<Expected> expected{
      {"保存失败：Input/output error", FileSaveProblem::error, folder + "/eio.txt", "Input/output error"},
      {kCannotCreateText, FileSaveProblem::error, (tmp.path() / "not-a-folder/sub/notdir.txt").string(), "Not a directory"},
      {kUnsafeFolderText, FileSaveProblem::unsafe_folder, (tmp.path() / "shared/unsafe.txt").string(), ""},
      {kCannotCreateText, std::nullopt, "", ""},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const std::optional<WriterFailed> failed = results.wait(i + 1);
    ASSERT_TRUE(failed) << "no answer";
    EXPECT_EQ(failed->error, expected[i].error);
    EXPECT_EQ(failed->problem, expected[i].problem);
    EXPECT_EQ(failed->path, expected[i].path);
    EXPECT_EQ(failed->reason, expected[i].reason);
  }
  EXPECT_TRUE(fs::is_empty(folder));
  stop_file_writer(writer);

  const std::pair<int, FileSaveProblem> kinds[] = {
      {ENOSPC, FileSaveProblem::no_space}, {EDQUOT, FileSaveProblem::no_space}, {EROFS, FileSaveProblem::read_only},
      {EACCES, FileSaveProblem::forbidden}, {EPERM, FileSaveProblem::forbidden}, {EIO, FileSaveProblem::error}};
  for (const auto& [err, problem] : kinds) EXPECT_EQ(save_problem_of(err), problem) << err;
}

// A viewer sending many files to a full disk brings one notice while it stays full; another kind
// of problem is told at once; the same kind again after a while, or after a file was saved.
TEST(SaveFailureNotices, EachKindOnceInAWhileAndAgainAfterASave) {
  using molvex_core::FileSaveProblem;
  SaveFailureNotices notices;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  struct Step {
    FileSaveProblem problem;
    std::chrono::milliseconds at;
    bool saved_before;
    bool told;
  };
  const Step steps[] = {
      {FileSaveProblem::no_space, 0ms, false, true},
      {FileSaveProblem::no_space, 100ms, false, false},
      {FileSaveProblem::read_only, 200ms, false, true},
      {FileSaveProblem::error, 300ms, false, true},
      {FileSaveProblem::no_space, kSaveNoticeSpacing - 1ms, false, false},
      {FileSaveProblem::no_space, kSaveNoticeSpacing, false, true},
      {FileSaveProblem::no_space, kSaveNoticeSpacing + 1ms, true, true},
      {FileSaveProblem::error, kSaveNoticeSpacing + 2ms, false, true},
      {FileSaveProblem::error, kSaveNoticeSpacing + 3ms, false, false},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    if (steps[i].saved_before) notices.saved();
    EXPECT_EQ(notices.admit(steps[i].problem, t0 + steps[i].at), steps[i].told) << "step " << i;
  }
}

}  // namespace
}  // namespace molvex_host

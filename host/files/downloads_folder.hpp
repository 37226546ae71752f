#pragma once
// Opening the folder received files land in (the shell chooses it: host_downloads_dir) so that
// nothing a peer sends can leave it. Files are created relative to the opened folder (openat) and never through a symlink.
#include <filesystem>
#include <optional>
#include <string>

namespace molvex_host {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes; the result of close() (0 or an errno value).
  int reset();

 private:
  int fd_ = -1;
};

struct OpenedFolder {
  UniqueFd fd;
  std::string error;  // empty on success: the reason, for the log line
  int err = 0;        // the system error behind it, when there was one
  bool unsafe = false;  // refused because of its owner or permissions (not a plain system error)
};

// Creates the folder and its missing parents (0777 before the umask), then opens it. Refused: a
// folder (or the folder a symlink points at) that another user owns, or that is group- or
// world-writable without the sticky bit.
OpenedFolder open_downloads_folder(const std::filesystem::path& folder);
// The same checks on a folder that must already exist.
OpenedFolder open_existing_downloads_folder(const std::filesystem::path& folder);

struct CreatedFile {
  UniqueFd fd;
  std::string name;   // the name under which it was created
  std::string error;  // empty on success
  int err = 0;        // the system error behind it, when there was one
};

// Creates the hidden part file a download is written to until it is complete (see
// part_file_name), exclusively, without following a symlink, inside the opened folder, and holds
// an exclusive flock on it so that leftover clean-up never takes a file still being written.
CreatedFile create_part_file(int folder_fd, const std::string& name);

struct PlacedFile {
  std::string name;   // the final name
  std::string error;  // empty on success
  int err = 0;        // the system error behind it, when there was one
};

// Moves a complete part file to name, or "stem (n).ext" for the lowest free n in 1..999 found by
// a galloping search over the taken numbers (a few probes, not one per existing copy). An
// existing file is never replaced. Any error but "exists" stops the search.
PlacedFile place_part_file(int folder_fd, const std::string& part_name, const std::string& name);

// Deletes part files left by an earlier run (a crash mid-transfer): only regular files of this
// user named as part files; a part file someone still holds locked is kept. Returns how many went.
std::size_t remove_part_leftovers(int folder_fd);
// The same for a folder given by its path, for the program's start; a missing or unsafe folder is
// left alone (nothing is created).
std::size_t remove_download_leftovers(const std::filesystem::path& folder);

inline constexpr const char* kNoFreeNameText = "无法生成文件名";

}  // namespace molvex_host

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
  bool unsafe = false;  // refused because of its owner or permissions (not a plain system error)
};

// Creates the folder and its missing parents (0777 before the umask), then opens it. Refused: a
// folder (or the folder a symlink points at) that another user owns, or that is group- or
// world-writable without the sticky bit.
OpenedFolder open_downloads_folder(const std::filesystem::path& folder);

struct CreatedFile {
  UniqueFd fd;
  std::string name;   // the name under which it was created
  std::string error;  // empty on success
};

// Creates name, or "stem (n).ext" for the first n in 1..999 that does not exist yet, exclusively,
// without following a symlink, inside the opened folder. Any error but "exists" stops the search.
CreatedFile create_unique_file(int folder_fd, const std::string& name);

inline constexpr const char* kNoFreeNameText = "无法生成文件名";

}  // namespace molvex_host

/*
 * Prepares the folder that received files are written into, and creates files inside it.
 * open_downloads_folder creates the path, opens it as a directory, and then checks the owner and
 * mode on the open descriptor. It returns the descriptor, or an error with the descriptor closed.
 * create_unique_file then works only relative to that descriptor. It tries numbered names with
 * exclusive creation that refuses symlinks, until one is new.
 */
#include "host/downloads_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "host/file_name.hpp"

namespace molvex_host {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

// This returns errno from close, or 0 when nothing was open. The descriptor is marked closed in
// either case.
int UniqueFd::reset() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

OpenedFolder open_downloads_folder(const fs::path& folder) {
  OpenedFolder out;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    out.error = fmt::format("创建文件夹失败：{}", ec.message());
    return out;
  }
  struct stat link_st{};
  if (::lstat(folder.c_str(), &link_st) != 0) {
    out.error = errno_text(errno);
    return out;
  }
  // The lstat result only picks the wording of the ownership error. The checks themselves use
  // fstat on the opened folder.
  bool is_link = S_ISLNK(link_st.st_mode);
  out.fd = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.fd) {
    out.error = errno_text(errno);
    return out;
  }
  // Checked on the opened folder itself, so a swap after the check changes nothing.
  struct stat st{};
  if (::fstat(out.fd.get(), &st) != 0) {
    out.error = errno_text(errno);
    out.fd.reset();
    return out;
  }
  if (st.st_uid != ::geteuid()) {
    out.error = is_link ? fmt::format("符号链接指向他人（uid {}）的文件夹", st.st_uid)
                        : fmt::format("文件夹属于他人（uid {}）", st.st_uid);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
    out.error = fmt::format("文件夹可被他人写入（权限 {:o}）", st.st_mode & 07777);
  }
  if (!out.error.empty()) {
    // unsafe is set only on this path, not for the system errors returned earlier.
    out.unsafe = true;
    out.fd.reset();
  }
  return out;
}

CreatedFile create_unique_file(int folder_fd, const std::string& name) {
  CreatedFile out;
  // There are at most 1000 candidates, n from 0 to 999, and numbered_file_name decides each
  // spelling.
  for (unsigned n = 0; n < 1000; ++n) {
    std::string candidate = numbered_file_name(name, n);
    int fd = ::openat(folder_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      out.fd = UniqueFd(fd);
      out.name = std::move(candidate);
      return out;
    }
    // Only EEXIST moves on to the next number. Any other errno, including a symlink refused by
    // O_NOFOLLOW, ends the search with that error.
    if (errno != EEXIST) {
      out.error = errno_text(errno);
      return out;
    }
  }
  out.error = kNoFreeNameText;
  return out;
}

}  // namespace molvex_host

/*
 * Opens and vets the downloads folder, creates locked hidden part files in it, moves a finished
 * part file to a free final name without replacing anything, and deletes stale part files. Once
 * the folder is open, every step resolves names through its descriptor with the *at calls, not
 * through its path again. create_part_file takes a flock that remove_part_leftovers tests before
 * deleting. place_part_file tries names from numbered_file_name.
 */
#include "host/files/downloads_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "host/files/file_name.hpp"

namespace molvex_host {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // The owned descriptor is closed before the other's is taken; self-assignment is skipped so it
    // does not close itself.
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::reset() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  // Cleared even when close fails, so the descriptor is never closed twice.
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

OpenedFolder open_downloads_folder(const fs::path& folder) {
  std::error_code ec;
  // create_directories also succeeds on an existing folder, so the checks below run in both cases.
  fs::create_directories(folder, ec);
  if (ec) {
    OpenedFolder out;
    out.error = fmt::format("创建文件夹失败：{}", ec.message());
    out.err = ec.value();
    return out;
  }
  return open_existing_downloads_folder(folder);
}

OpenedFolder open_existing_downloads_folder(const fs::path& folder) {
  OpenedFolder out;
  struct stat link_st{};
  if (::lstat(folder.c_str(), &link_st) != 0) {
    out.err = errno;
    out.error = errno_text(out.err);
    return out;
  }
  // lstat only chooses the wording of a refusal; open follows a link, and the checks apply to its
  // target.
  bool is_link = S_ISLNK(link_st.st_mode);
  out.fd = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.fd) {
    out.err = errno;
    out.error = errno_text(out.err);
    return out;
  }
  // Checked on the opened folder itself, so a swap after the check changes nothing.
  struct stat st{};
  if (::fstat(out.fd.get(), &st) != 0) {
    out.err = errno;
    out.error = errno_text(out.err);
    out.fd.reset();
    return out;
  }
  // A folder not owned by the effective user is refused whatever its mode.
  if (st.st_uid != ::geteuid()) {
    out.error = is_link ? fmt::format("符号链接指向他人（uid {}）的文件夹", st.st_uid)
                        : fmt::format("文件夹属于他人（uid {}）", st.st_uid);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
    out.error = fmt::format("文件夹可被他人写入（权限 {:o}）", st.st_mode & 07777);
  }
  // Any refusal closes the descriptor and marks the result unsafe; err stays 0.
  if (!out.error.empty()) {
    out.unsafe = true;
    out.fd.reset();
  }
  return out;
}

CreatedFile create_part_file(int folder_fd, const std::string& name) {
  CreatedFile out;
  // One generator per thread, seeded once, so threads share no state; O_EXCL catches the tags that
  // collide.
  static thread_local std::mt19937 random{std::random_device{}()};
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string candidate = part_file_name(name, static_cast<std::uint32_t>(random()));
    // O_EXCL fails on any existing entry, symlinks included, so nothing existing is opened or
    // truncated; the umask reduces 0666.
    int fd = ::openat(folder_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      out.fd = UniqueFd(fd);
      // Only the clean-up of leftovers ever asks for this lock; it cannot be held by anyone yet.
      (void)::flock(fd, LOCK_EX | LOCK_NB);
      out.name = std::move(candidate);
      return out;
    }
    // Only EEXIST moves on to the next of the 16 tags.
    if (errno != EEXIST) {
      out.err = errno;
      out.error = errno_text(out.err);
      return out;
    }
  }
  out.error = kNoFreeNameText;
  return out;
}

namespace {

constexpr unsigned kMaxCopyNumber = 999;

bool name_taken(int folder_fd, const std::string& name) {
  struct stat st{};
  // AT_SYMLINK_NOFOLLOW makes even a dangling symlink count as taken.
  return ::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// 0 or an errno value; EEXIST when to is taken. Never replaces to.
int move_no_replace(int folder_fd, const std::string& from, const std::string& to) {
  if (::renameat2(folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL or ENOSYS means the flag is unsupported; other errors, EEXIST included, go back to the
  // caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link fails on an existing name just the same.
  if (::linkat(folder_fd, from.c_str(), folder_fd, to.c_str(), 0) != 0) return errno;
  ::unlinkat(folder_fd, from.c_str(), 0);
  return 0;
}

// The lowest number whose name looks free, assuming copies are numbered without gaps: doubling
// until a free number, then halving the gap. kMaxCopyNumber + 1 when the search finds none.
unsigned guess_free_number(int folder_fd, const std::string& name) {
  if (!name_taken(folder_fd, name)) return 0;
  // Example with copies 1 to 5 taken: 1, 2 and 4 are taken and 8 is free; halving then finds 6
  // free and 5 taken, giving 6.
  unsigned taken = 0, free = 1;
  while (free <= kMaxCopyNumber && name_taken(folder_fd, numbered_file_name(name, free))) {
    taken = free;
    free *= 2;
  }
  // Doubling can overshoot (512 to 1024). Capping at 1000 still lets 513 to 999 be searched; 1000
  // is returned only when 999 itself was probed as taken.
  if (free > kMaxCopyNumber) free = kMaxCopyNumber + 1;
  while (free - taken > 1) {
    unsigned mid = taken + (free - taken) / 2;
    if (name_taken(folder_fd, numbered_file_name(name, mid))) taken = mid;
    else free = mid;
  }
  return free;
}

}  // namespace

PlacedFile place_part_file(int folder_fd, const std::string& part_name, const std::string& name) {
  PlacedFile out;
  unsigned guess = guess_free_number(folder_fd, name);
  if (guess <= kMaxCopyNumber) {
    std::string candidate = numbered_file_name(name, guess);
    int err = move_no_replace(folder_fd, part_name, candidate);
    if (err == 0) {
      out.name = std::move(candidate);
      return out;
    }
    // EEXIST means a gap misled the guess or the name was taken meanwhile, so the linear scan
    // follows.
    if (err != EEXIST) {
      out.err = err;
      out.error = errno_text(err);
      return out;
    }
  }
  // Gaps in the numbering or a name taken meanwhile: every number in turn.
  for (unsigned n = 0; n <= kMaxCopyNumber; ++n) {
    std::string candidate = numbered_file_name(name, n);
    int err = move_no_replace(folder_fd, part_name, candidate);
    if (err == 0) {
      out.name = std::move(candidate);
      return out;
    }
    if (err != EEXIST) {
      out.err = err;
      out.error = errno_text(err);
      return out;
    }
  }
  // Reached only when every name from 0 to 999 exists; the part file stays in place.
  out.error = kNoFreeNameText;
  return out;
}

std::size_t remove_part_leftovers(int folder_fd) {
  // fdopendir's stream owns this separate descriptor, because closedir closes it and folder_fd
  // must stay open.
  int dir_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return 0;
  }
  // Names are collected first and deleted after the stream is closed, so unlinking does not
  // disturb the reading.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    if (is_part_file_name(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  std::size_t removed = 0;
  for (const auto& name : names) {
    // O_NONBLOCK keeps the open from blocking on a FIFO under a part name; such a file then fails
    // the regular-file check.
    UniqueFd fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A transfer in progress (this process or another) holds the lock.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlinkat(folder_fd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

std::size_t remove_download_leftovers(const fs::path& folder) {
  std::error_code ec;
  // A missing path, or one that is not a directory, is skipped before anything is opened.
  if (!fs::is_directory(folder, ec)) return 0;
  OpenedFolder opened = open_existing_downloads_folder(folder);
  return opened.fd ? remove_part_leftovers(opened.fd.get()) : 0;
}

}  // namespace molvex_host

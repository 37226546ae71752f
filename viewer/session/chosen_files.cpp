/*
 * Keeps a bounded list of absolute paths for each window label. add appends to it under the mutex.
 * find matches file names under the lock, then checks each candidate's type and size on disk after
 * releasing it. forget drops a window's whole list.
 */
#include "viewer/session/chosen_files.hpp"

#include <system_error>

namespace molvex_viewer {

void ChosenFiles::add(const std::string& label, const std::vector<std::filesystem::path>& paths) {
  std::lock_guard lock(mutex_);
  auto& picks = picked_[label];
  for (const auto& path : paths) {
    // Empty or relative paths are skipped, so every kept pick names one file whatever the working
    // directory is.
    if (path.empty() || !path.is_absolute()) continue;
    picks.push_back(path);
    // At 4096 kept picks, a 4097th pushes out the oldest. A path picked twice is kept twice.
    if (picks.size() > kMaxPerWindow) picks.pop_front();
  }
}

std::optional<std::filesystem::path> ChosenFiles::find(const std::string& label, std::string_view name,
                                                       std::uint64_t size) const {
  std::vector<std::filesystem::path> named;
  {
    std::lock_guard lock(mutex_);
    auto it = picked_.find(label);
    if (it == picked_.end()) return std::nullopt;
    // Walking from the back puts the newest picks first, so the first one that passes the disk
    // check below wins.
    for (auto p = it->second.rbegin(); p != it->second.rend(); ++p)
      if (p->filename().string() == name) named.push_back(*p);
  }
  // The file system is asked outside the lock.
  for (const auto& path : named) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) continue;
    const auto bytes = std::filesystem::file_size(path, error);
    if (!error && bytes == size) return path;
  }
  return std::nullopt;
}

void ChosenFiles::forget(const std::string& label) {
  std::lock_guard lock(mutex_);
  picked_.erase(label);
}

}  // namespace molvex_viewer

/*
 * Turns paths from a drop or from a file chooser into two things: the files the native side may
 * read, and a JSON event for the page. describe_dropped keeps regular files with their sizes and
 * only counts folders. check_chosen keeps readable regular files and names each refused path with
 * a reason.
 */
#include "viewer/session/dropped_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace molvex_viewer {

DroppedFiles describe_dropped(const std::vector<std::filesystem::path>& paths) {
  DroppedFiles out;
  auto list = nlohmann::ordered_json::array();
  std::uint64_t folders = 0;
  for (const auto& path : paths) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // A path whose status cannot be read is left out and is not counted as a folder either.
    if (error) continue;
    if (std::filesystem::is_directory(status)) {
      ++folders;
      continue;
    }
    if (!std::filesystem::is_regular_file(status)) continue;
    const auto size = std::filesystem::file_size(path, error);
    if (error) continue;
    // files and the event's list grow together, so entry i of one matches entry i of the other.
    out.files.push_back(path);
    list.push_back({{"name", path.filename().string()}, {"size", size}});
  }
  out.event = {{"files", std::move(list)}, {"folders", folders}};
  return out;
}

namespace {

// The name the user sees for a path: its last part, also for "dir/" as typed.
std::string shown_name(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p.filename().empty() ? p.string() : p.filename().string();
}

bool opens_for_reading(const std::filesystem::path& path) {
  // Opening and closing at once tests read access as the process has it now, which the status
  // alone does not show.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

CheckedChoice check_chosen(const std::vector<std::filesystem::path>& paths) {
  CheckedChoice out;
  auto refused = nlohmann::ordered_json::array();
  for (const auto& path : paths) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    const char* why = nullptr;
    if (error || !std::filesystem::exists(status)) why = "missing";
    else if (std::filesystem::is_directory(status)) why = "folder";
    else if (!std::filesystem::is_regular_file(status) || !opens_for_reading(path)) why = "unreadable";
    if (!why) {
      out.files.push_back(path);
      continue;
    }
    refused.push_back({{"name", shown_name(path)}, {"why", why}});
  }
  // When nothing was refused, the event stays a JSON null.
  if (!refused.empty()) out.event = {{"refused", std::move(refused)}};
  return out;
}

}  // namespace molvex_viewer

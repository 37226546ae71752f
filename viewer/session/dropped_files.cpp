#include "viewer/session/dropped_files.hpp"

#include <system_error>

namespace molvex_viewer {

DroppedFiles describe_dropped(const std::vector<std::filesystem::path>& paths) {
  DroppedFiles out;
  auto list = nlohmann::ordered_json::array();
  std::uint64_t folders = 0;
  for (const auto& path : paths) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error) continue;
    if (std::filesystem::is_directory(status)) {
      ++folders;
      continue;
    }
    if (!std::filesystem::is_regular_file(status)) continue;
    const auto size = std::filesystem::file_size(path, error);
    if (error) continue;
    out.files.push_back(path);
    list.push_back({{"name", path.filename().string()}, {"size", size}});
  }
  out.event = {{"files", std::move(list)}, {"folders", folders}};
  return out;
}

}  // namespace molvex_viewer

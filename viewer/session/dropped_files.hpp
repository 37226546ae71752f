#pragma once
// Files dropped on a viewer window as the page hears of them. This web engine's own drop may carry
// no files at all (it keeps file paths from pages), so the shell tells the page which files were
// dropped, by name and size, and the native side reads them itself.
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

namespace molvex_viewer {

struct DroppedFiles {
  std::vector<std::filesystem::path> files;  // the regular files among the dropped paths, in order
  // {"files": [{"name", "size"}], "folders": count}: what the page may queue, and how many folders
  // (not sent) were among them; paths that are neither are left out.
  nlohmann::ordered_json event;
};

DroppedFiles describe_dropped(const std::vector<std::filesystem::path>& paths);

// Paths picked in a viewer window's file chooser. GTK's chooser hands over whatever was typed (a
// name that does not exist, or a folder that inline completion turned into a name); the page would
// send each as an empty file. Only readable regular files go on.
struct CheckedChoice {
  std::vector<std::filesystem::path> files;  // readable regular files, in order
  // {"refused": [{"name", "why": "missing" | "folder" | "unreadable"}]} for the page to say which
  // were not sent; null when none was refused.
  nlohmann::ordered_json event;
};

CheckedChoice check_chosen(const std::vector<std::filesystem::path>& paths);

}  // namespace molvex_viewer

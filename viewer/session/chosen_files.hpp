#pragma once
// Files the user picked in a viewer window's file chooser or dropped on it, by window. A page never
// names a path: it names one of its window's picks by the name and size its File object shows, so
// the native side can read a file the user chose and nothing else.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molvex_viewer {

class ChosenFiles {
 public:
  // Picks kept per window; older ones are forgotten first. A folder's worth of files picked or
  // dropped at once is read natively, each.
  static constexpr std::size_t kMaxPerWindow = 4096;

  void add(const std::string& label, const std::vector<std::filesystem::path>& paths);
  // The newest pick of the window whose file name is `name` and which is a regular file of `size`
  // bytes now; none otherwise.
  std::optional<std::filesystem::path> find(const std::string& label, std::string_view name, std::uint64_t size) const;
  void forget(const std::string& label);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<std::filesystem::path>> picked_;
};

}  // namespace molvex_viewer

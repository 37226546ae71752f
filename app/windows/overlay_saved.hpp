#pragma once
// overlay-pos.json: where the user last left the bar. One compact object
// {"cx":…,"y":…,"side":"left"|"right"|"center","display":[x,y,w,h]}; the reader also takes the
// four values as an array in that order. A file that is torn, hostile or from another layout reads
// as no saved position, and the bar starts at its default place.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/windows/overlay_state.hpp"

namespace molvex_app {

std::filesystem::path overlay_pos_path(const std::filesystem::path& data_dir);

std::string overlay_saved_format(const SavedPosition& saved);
std::optional<SavedPosition> overlay_saved_parse(std::string_view text);

// Missing, unreadable, over 64 KiB or invalid: none.
std::optional<SavedPosition> overlay_saved_read(const std::filesystem::path& path);
// Written beside the target and renamed over it, so a crash mid-write never leaves a torn file.
// False on failure (the caller ignores it: the next drag writes again).
bool overlay_saved_write(const std::filesystem::path& path, const SavedPosition& saved);

}  // namespace molvex_app

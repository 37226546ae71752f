#pragma once
// Which CSS cursor best names the pointer the desktop shows now: the current cursor is compared
// with the cursor theme's standard cursors by hot spot, size and image hash.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cursor/cursor.hpp"

namespace molvex_media {

// One of the CSS-like names the viewer page knows (see the shape table in cursor_shape.cpp); none
// when the shape could not be told this time.
using CursorShape = std::optional<std::string>;

struct CursorSignature {
  double hot_x = 0, hot_y = 0;
  double width = 0, height = 0;
  std::uint64_t hash = 0;  // comparable only within one process
};

// Built on first use and kept by the caller (one per cursor thread).
struct StandardCursorTable {
  std::vector<std::pair<CursorSignature, std::string>> entries;
  // The core cursor font's shapes, by geometry and the hash of where they are opaque (programs pick
  // their colours).
  std::vector<std::pair<CursorSignature, std::string>> glyph_entries;
  bool filled = false;
  bool shape_sync_off = false;  // the theme has no arrow: shapes are not reported this session
};

CursorSignature cursor_signature(const molvex_platform::cursor::CursorImage& image);

// The standard cursors in table order: theme cursor name and CSS name.
const std::vector<std::pair<std::string, std::string>>& standard_cursor_names();

// The core cursor font's shapes matched too: glyph number (X11/cursorfont.h) and CSS name.
const std::vector<std::pair<unsigned, std::string>>& core_cursor_glyphs();

// A signature of where the image is opaque, whatever its colours.
CursorSignature cursor_mask_signature(const molvex_platform::cursor::CursorImage& image);

CursorShape cursor_snapshot(StandardCursorTable& table, molvex_platform::cursor::CursorSource& source);

}  // namespace molvex_media

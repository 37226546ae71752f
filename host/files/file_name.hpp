#pragma once
// Turning a name the viewer offers into a name that is safe to create in the downloads folder.
// Pure text functions: no file system access here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace molvex_host {

inline constexpr const char* kUnnamedFile = "未命名文件";

// The extension of a name: from its last '.', dot included, unless that dot is the first character
// (then there is none). "archive.tar.gz" → ".gz", ".hidden" → "".
std::string_view split_file_ext(std::string_view name);

// The longest prefix of whole characters whose length in UTF-16 units stays within max_units.
std::string take_chars_within_utf16(std::string_view text, std::size_t max_units);

// A single path component in NFC that never names a parent, a hidden file or a device, never
// holds a separator, a control character (C0, DEL, C1) or an invisible format character (bidi
// overrides, zero-width characters), is never empty and is at most 249 bytes of valid UTF-8 (room
// for a " (999)" that makes it unique within the 255-byte limit of a name).
std::string sanitize_file_name(std::string_view offered);

// The hidden name a file is received under until it is complete: ".name.TAG.molvex-part" (name
// cut to whole characters within 200 bytes, TAG 8 hex digits). A sanitized name never starts
// with a dot, so it never meets a final name.
std::string part_file_name(std::string_view name, std::uint32_t tag);
bool is_part_file_name(std::string_view name);

// The n-th candidate for a sanitized name: the name itself for n = 0, else "stem (n).ext".
std::string numbered_file_name(std::string_view name, unsigned n);

}  // namespace molvex_host

/*
 * Reads the GNOME proxy settings by running gsettings and parses the GVariant text it prints. The
 * values are rebuilt as the dictionary text that `proxy_from_scutil_text` reads, so one parser
 * serves both sources. The mode is read first, and its failure means no proxy at all. The host,
 * port and ignore list must all be read and parse for any result.
 */
#include <fmt/format.h>

#include "signal/impl/subprocess.hpp"
#include "signal/proxy.hpp"
#include "signal/utf8_text.hpp"

namespace molvex_signal {

namespace {

constexpr const char* kGsettings = "/usr/bin/gsettings";

// One GVariant string literal ('...' or "..." with backslash escapes) at the start of text.
std::optional<std::string> read_gvariant_string(std::string_view& text) {
  // The opening quote decides the closing one; the other quote character inside is kept as a
  // literal.
  if (text.empty() || (text.front() != '\'' && text.front() != '"')) return std::nullopt;
  char quote = text.front();
  std::string out;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    // A backslash keeps the next character as it is, with no translation of sequences such as \n.
    // A literal with no closing quote yields nothing.
    if (c == '\\' && i + 1 < text.size()) {
      out.push_back(text[++i]);
    } else if (c == quote) {
      // Consumes the literal so the caller continues right after it.
      text.remove_prefix(i + 1);
      return out;
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;
}

std::optional<std::string> gvariant_string(std::string_view text) {
  text = trim_unicode(text);
  auto s = read_gvariant_string(text);
  // Any text after the single literal rejects the value.
  if (!s || !trim_unicode(text).empty()) return std::nullopt;
  return s;
}

std::optional<std::vector<std::string>> gvariant_string_array(std::string_view text) {
  text = trim_unicode(text);
  if (text.starts_with("@as")) text = trim_unicode(text.substr(3));
  if (!text.starts_with('[') || !text.ends_with(']')) return std::nullopt;
  text = trim_unicode(text.substr(1, text.size() - 2));
  std::vector<std::string> items;
  while (!text.empty()) {
    auto item = read_gvariant_string(text);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
    text = trim_unicode(text);
    if (text.starts_with(',')) text = trim_unicode(text.substr(1));
    else if (!text.empty()) return std::nullopt;
  }
  return items;
}

// A value that would break the line format (a line end, a control character) is not passed on.
bool fits_on_a_line(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

std::optional<std::string> gsettings_get(const std::string& schema, const std::string& key) {
  // Output is capped at 64 KiB and the run at 5 seconds; a nonzero exit status counts as no value.
  auto run = run_capture({kGsettings, "get", schema, key}, 64 * 1024, std::chrono::seconds(5));
  if (!run || run->exit_status != 0) return std::nullopt;
  return run->out;
}

}  // namespace

std::optional<std::string> scutil_text_from_gsettings(std::string_view mode, std::string_view https_host,
                                                      std::string_view https_port,
                                                      std::string_view ignore_hosts) {
  auto mode_text = gvariant_string(mode);
  auto host = gvariant_string(https_host);
  auto port_text = trim_unicode(https_port);
  // Strips a type prefix: "uint32 8080" becomes "8080".
  for (std::string_view prefix : {"int32 ", "uint32 "})
    if (port_text.starts_with(prefix)) port_text.remove_prefix(prefix.size());
  auto ignore = gvariant_string_array(ignore_hosts);
  // A bad host or ignore list drops the whole result. Ignore entries that do not fit on a line are
  // skipped one by one, and `index` counts only the kept ones, so the numbering stays contiguous.
  if (!mode_text || !host || !ignore || !fits_on_a_line(*host)) return std::nullopt;
  std::string out = "<dictionary> {\n  ExceptionsList : <array> {\n";
  int index = 0;
  for (const auto& rule : *ignore)
    if (fits_on_a_line(rule)) out += fmt::format("    {} : {}\n", index++, rule);
  out += "  }\n";
  // Only "manual" enables the proxy; any other mode writes 0.
  out += fmt::format("  HTTPSEnable : {}\n", *mode_text == "manual" ? 1 : 0);
  // GNOME writes port 0 for "not set": leave the port out so that no proxy results.
  if (auto port = parse_port_text(port_text); port && *port != 0) out += fmt::format("  HTTPSPort : {}\n", *port);
  out += fmt::format("  HTTPSProxy : {}\n}}\n", *host);
  return out;
}

std::optional<std::string> gsettings_proxy_settings() {
  // A failing first read means no GNOME schema (or no gsettings): the desktop offers no proxy.
  auto mode = gsettings_get("org.gnome.system.proxy", "mode");
  if (!mode) return std::nullopt;
  auto host = gsettings_get("org.gnome.system.proxy.https", "host");
  auto port = gsettings_get("org.gnome.system.proxy.https", "port");
  auto ignore = gsettings_get("org.gnome.system.proxy", "ignore-hosts");
  // Any of the three further reads failing gives no settings at all.
  if (!host || !port || !ignore) return std::nullopt;
  return scutil_text_from_gsettings(*mode, *host, *port, *ignore);
}

}  // namespace molvex_signal

/*
 * Converts between config.json's JSON and the Config and Device structs. Reading starts from
 * config_default and takes a key only when it has the right JSON type and passes its rule, so a
 * bad key leaves the default and nothing throws. Device entries need a nine-digit id, and the list
 * stops at kMaxDevices. Writing emits every field, with unset ids as null, which reads back as
 * unset. device_to_json gives the pages only whether a sealed password exists, never the sealed
 * text.
 */
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "core/base/text.hpp"
#include "core/config.hpp"
#include "core/auth/random.hpp"

namespace molvex_core {
namespace {

// Folds only the text's letters, so `suffix` must already be lower-case ASCII, as ".local" is.
bool ascii_iends_with(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  auto tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char a = tail[i], b = suffix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Up to 32 letters, digits, '.', '+' or '-'; the empty text passes too, matching the default of no
// skipped version.
bool is_skip_version(std::string_view s) {
  if (s.size() > 32) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Trailing '=' are counted first: "QUJD=" leaves four body characters and one pad, while three
// pads fail; the body may hold only the standard alphabet.
bool is_base64_body(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0 && s[end - 1] == '=') --end;
  if (s.size() - end > 2) return false;
  for (std::size_t i = 0; i < end; ++i) {
    char c = s[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/';
    if (!ok) return false;
  }
  return true;
}

// Saved passwords in a sealed form we or an earlier build wrote; anything else is dropped.
std::string saved_pw_from_json(const Json* value) {
  if (!value || !value->is_string()) return {};
  const auto& text = value->get_ref<const std::string&>();
  // The first matching prefix decides: a known prefix with a bad body drops the text rather than
  // trying another prefix.
  for (std::string_view prefix : {"kc:", "dpapi:", "fake:"}) {
    if (text.starts_with(prefix)) {
      std::string_view rest = std::string_view(text).substr(prefix.size());
      // The body must hold 4 to 8192 characters; the whole text, prefix included, is kept.
      if (rest.size() >= 4 && rest.size() <= 8192 && is_base64_body(rest)) return text;
      return {};
    }
  }
  return {};
}

// A missing member and a non-string one both give nullptr, so callers treat a wrong type as
// absent.
const std::string* str_member(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// `out` keeps its default unless the member is a JSON boolean; 1 or "true" do not count.
void read_bool(const Json& object, std::string_view key, bool& out) {
  const Json* v = json_member(object, key);
  if (v && v->is_boolean()) out = v->get<bool>();
}

}  // namespace

// 16 to 128 hexadecimal characters in either case.
bool is_device_key(std::string_view s) {
  if (s.size() < 16 || s.size() > 128) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool is_device_id(std::string_view text) {
  if (text.size() != 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Eight characters, each from A-Z or 2-9.
bool is_temp_code(std::string_view text) {
  if (text.size() != 8) return false;
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '9'))) return false;
  }
  return true;
}

std::string default_device_name(const char* host_name) {
  std::string name;
  // With npos nothing is cut; the clip only rewrites invalid UTF-8 as U+FFFD.
  if (host_name) name = clip_utf16(host_name, std::string::npos);  // replaces invalid UTF-8
  if (name.empty()) name = "我的电脑";
  // Case-insensitive: "MyMac.LOCAL" becomes "MyMac".
  if (ascii_iends_with(name, ".local")) name.resize(name.size() - 6);
  return clip_utf16(name, kDeviceTextUnits);
}

Config config_default() {
  Config config;
  char buffer[256] = {};
  const char* host = nullptr;
  if (gethostname(buffer, sizeof buffer) == 0) {
    // gethostname need not terminate a name it truncates, so the last byte is forced to zero; on
    // failure host stays null and the fallback name is used.
    buffer[sizeof buffer - 1] = '\0';
    host = buffer;
  }
  config.device_name = default_device_name(host);
  config.temp_code = auth::gen_temp_code();
  return config;
}

std::optional<Device> device_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::string* id = str_member(value, "id");
  if (!id || !is_device_id(*id)) return std::nullopt;
  Device d;
  d.id = *id;
  d.name = json_str_clipped(value, "name", kDeviceTextUnits, "");
  d.remark = json_str_clipped(value, "remark", kDeviceTextUnits, "");
  d.platform = json_str_clipped(value, "platform", kPlatformTextUnits, "");
  read_bool(value, "favorite", d.favorite);
  // A non-number keeps 0, as does a non-finite value.
  if (const Json* t = json_member(value, "lastConnectedAt"); t && t->is_number()) {
    double ms = t->get<double>();
    d.last_connected_at = std::isfinite(ms) ? ms : 0;
  }
  d.saved_pw = saved_pw_from_json(json_member(value, "savedPw"));
  return d;
}

Config config_from_json(const Json& object) {
  // Unset or rejected keys keep the host name and a freshly generated temporary code; a non-object
  // document returns these defaults unchanged.
  Config c = config_default();
  if (!object.is_object()) return c;
  if (auto s = str_member(object, "deviceId"); s && is_device_id(*s)) c.device_id = *s;
  if (auto s = str_member(object, "deviceKey"); s && is_device_key(*s)) c.device_key = *s;
  // A name that is blank after trimming keeps the default name.
  if (auto s = str_member(object, "deviceName")) {
    // Trimmed again after the clip, which can end inside a run of spaces: the name read back from
    // what we write must be the same name.
    std::string trimmed = trim_js_whitespace(clip_utf16(trim_js_whitespace(*s), kDeviceTextUnits));
    if (!trimmed.empty()) c.device_name = std::move(trimmed);
  }
  read_bool(object, "allowRemote", c.allow_remote);
  read_bool(object, "refreshAfterSession", c.refresh_after_session);
  read_bool(object, "requireConfirm", c.require_confirm);
  read_bool(object, "launchAtLogin", c.launch_at_login);
  read_bool(object, "updateAutoCheck", c.update_auto_check);
  if (auto s = str_member(object, "verifyMode"); s && (*s == "temp" || *s == "fixed" || *s == "both")) {
    c.verify_mode = *s;
  }
  if (auto s = str_member(object, "defaultQuality");
      s && (*s == "smooth" || *s == "balanced" || *s == "hd")) {
    c.default_quality = *s;
  }
  if (auto s = str_member(object, "tempCode"); s && is_temp_code(*s)) c.temp_code = *s;
  if (auto s = str_member(object, "fixedPassword")) c.fixed_password = *s;
  // The scheme is checked case-insensitively but the URL is stored as written; only an exact match
  // of the legacy address is refused, leaving the default.
  if (auto s = str_member(object, "serverUrl")) {
    std::string lower = *s;
    for (char& ch : lower) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    if ((lower.starts_with("ws://") || lower.starts_with("wss://")) && *s != kLegacyLocalServerUrl) {
      c.server_url = *s;
    }
  }
  if (auto s = str_member(object, "updateSkipVersion"); s && is_skip_version(*s)) {
    c.update_skip_version = *s;
  }
  if (const Json* list = json_member(object, "devices"); list && list->is_array()) {
    for (const Json& element : *list) {
      // Counts only accepted entries: invalid ones before the cap do not use up places.
      if (c.devices.size() >= kMaxDevices) break;
      if (auto d = device_from_json(element)) c.devices.push_back(std::move(*d));
    }
  }
  return c;
}

Json time_ms_json(double ms) {
  if (!std::isfinite(ms)) return nullptr;
  // 9e15 is below 2^53, so each integral value in range converts to int64 exactly: 1700000000000.0
  // writes as an integer, 1.5 as a float.
  if (std::trunc(ms) == ms && std::fabs(ms) < 9e15) return static_cast<std::int64_t>(ms);
  return ms;
}

Json device_to_json(const Device& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["platform"] = d.platform;
  j["remark"] = d.remark;
  j["favorite"] = d.favorite;
  j["lastConnectedAt"] = time_ms_json(d.last_connected_at);
  j["savedPassword"] = !d.saved_pw.empty();
  return j;
}

Json config_to_json(const Config& c) {
  Json j = Json::object();
  // Null reads back as unset, since str_member ignores non-strings.
  j["deviceId"] = c.device_id ? Json(*c.device_id) : Json(nullptr);
  j["deviceKey"] = c.device_key ? Json(*c.device_key) : Json(nullptr);
  j["deviceName"] = c.device_name;
  j["allowRemote"] = c.allow_remote;
  j["verifyMode"] = c.verify_mode;
  j["tempCode"] = c.temp_code;
  j["fixedPassword"] = c.fixed_password;
  j["refreshAfterSession"] = c.refresh_after_session;
  j["requireConfirm"] = c.require_confirm;
  j["serverUrl"] = c.server_url;
  j["launchAtLogin"] = c.launch_at_login;
  j["defaultQuality"] = c.default_quality;
  j["updateAutoCheck"] = c.update_auto_check;
  j["updateSkipVersion"] = c.update_skip_version;
  Json devices = Json::array();
  for (const Device& d : c.devices) {
    Json e = Json::object();
    e["id"] = d.id;
    e["name"] = d.name;
    e["platform"] = d.platform;
    e["remark"] = d.remark;
    e["favorite"] = d.favorite;
    e["lastConnectedAt"] = time_ms_json(d.last_connected_at);
    // savedPw is written only when set, so an empty one stays absent and reads back empty.
    if (!d.saved_pw.empty()) e["savedPw"] = d.saved_pw;
    devices.push_back(std::move(e));
  }
  j["devices"] = std::move(devices);
  return j;
}

std::string config_serialise(const Config& config) {
  // replace: a text that slipped past validation as invalid UTF-8 must not stop the save.
  return config_to_json(config).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace molvex_core

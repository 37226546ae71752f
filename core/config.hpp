#pragma once
// The persisted settings, device identity and remembered devices (config.json).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace molvex_core {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxDevices = 200;
inline constexpr std::size_t kDeviceTextUnits = 64;     // name, remark, deviceName
inline constexpr std::size_t kPlatformTextUnits = 16;
inline constexpr const char* kDefaultServerUrl = "wss://signal.molvex.app/ws";
// The address older builds wrote as their default; read as "not configured".
inline constexpr const char* kLegacyLocalServerUrl = "ws://127.0.0.1:7788";

struct Device {
  std::string id;        // nine ASCII digits
  std::string name;
  std::string platform;
  std::string remark;
  std::string saved_pw;  // sealed form, or empty
  double last_connected_at = 0;  // ms since the Unix epoch
  bool favorite = false;
};

struct Config {
  std::optional<std::string> device_id;
  std::optional<std::string> device_key;
  std::string device_name;
  bool allow_remote = false;
  std::string verify_mode = "temp";
  std::string temp_code;
  std::string fixed_password;  // stored form
  bool refresh_after_session = true;
  bool require_confirm = false;
  std::string server_url = kDefaultServerUrl;
  bool launch_at_login = false;
  std::string default_quality = "balanced";
  bool update_auto_check = true;
  std::string update_skip_version;
  std::vector<Device> devices;
};

// Defaults: this machine's host name and a fresh temporary code.
Config config_default();
// The host name as the default device name: ".local" dropped, clipped, "我的电脑" when unknown.
std::string default_device_name(const char* host_name);

// Reads every key that passes its rule over the defaults; never throws.
Config config_from_json(const Json& object);
Json config_to_json(const Config& config);
std::string config_serialise(const Config& config);  // the file's bytes

std::optional<Device> device_from_json(const Json& value);
Json device_to_json(const Device& device);  // the pages' form: savedPassword is a bool
// An integer when integral and below 9e15 in magnitude, else a float; null when not finite.
Json time_ms_json(double ms);

bool is_device_id(std::string_view text);
bool is_device_key(std::string_view text);  // 16 to 128 hexadecimal characters
bool is_temp_code(std::string_view text);

}  // namespace molvex_core

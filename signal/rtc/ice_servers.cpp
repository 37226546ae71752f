/*
 * Parses the signalling server's ICE server list. Each of the first 16 elements that is an object
 * with "urls" contributes the URLs whose scheme is stun: or turn: and which do not mention
 * transport=tcp; an element left with no URL is dropped along with its username and credential.
 */
#include "signal/rtc/ice_servers.hpp"

#include <algorithm>

namespace molvex_signal::rtc {
namespace {

// The cap counts elements read, not servers kept, so dropped elements still use up slots.
constexpr size_t kMaxIceServers = 16;

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

bool usable_url(const std::string& url) {
  const std::string lower = ascii_lower(url);
  // Prefix test on the lower-cased text: "STUN:" passes, while "stuns:" and "turns:" fail because
  // the fifth character is not a colon.
  const bool scheme = lower.rfind("stun:", 0) == 0 || lower.rfind("turn:", 0) == 0;
  // Matched anywhere in the URL and in any case, e.g. "turn:h?transport=TCP".
  return scheme && lower.find("transport=tcp") == std::string::npos;
}

std::string string_or_empty(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<IceServer> ice_servers_from_json(const nlohmann::ordered_json& list) {
  std::vector<IceServer> out;
  if (!list.is_array()) return out;
  const size_t n = std::min(list.size(), kMaxIceServers);
  for (size_t i = 0; i < n; ++i) {
    const auto& element = list[i];
    if (!element.is_object()) continue;
    auto urls_it = element.find("urls");
    if (urls_it == element.end()) continue;
    IceServer server;
    auto take = [&](const nlohmann::ordered_json& v) {
      if (v.is_string() && usable_url(v.get<std::string>())) server.urls.push_back(v.get<std::string>());
    };
    // "urls" may be one string or an array of them; any other type yields no URL.
    if (urls_it->is_string()) {
      take(*urls_it);
    } else if (urls_it->is_array()) {
      for (const auto& u : *urls_it) take(u);
    }
    if (server.urls.empty()) continue;
    server.username = string_or_empty(element, "username");
    server.credential = string_or_empty(element, "credential");
    out.push_back(std::move(server));
  }
  return out;
}

}  // namespace molvex_signal::rtc

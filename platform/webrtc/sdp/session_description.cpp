/*
 * Finds and appends the (key, optional value) attributes kept at session level and on each media
 * section. Both levels share one linear scan, so lookups follow written order and repeated keys
 * are kept. The returned views point into the stored strings and stay valid only while those
 * attributes are unchanged.
 */
#include "platform/webrtc/sdp/session_description.hpp"

namespace molvex_platform::webrtc::sdp {
namespace {

// Returns on the first match. A flag attribute with no value yields an empty view, so only the
// optional's presence tells a flag from an absent key.
std::optional<std::string_view> find_in(const std::vector<Attribute>& attributes, std::string_view key) {
  for (const auto& a : attributes) {
    if (a.key == key) return a.value ? std::string_view(*a.value) : std::string_view();
  }
  return std::nullopt;
}

std::vector<std::string_view> all_in(const std::vector<Attribute>& attributes, std::string_view key) {
  std::vector<std::string_view> out;
  for (const auto& a : attributes) {
    if (a.key == key) out.push_back(a.value ? std::string_view(*a.value) : std::string_view());
  }
  return out;
}

}  // namespace

std::string_view to_string(SdpType type) { return type == SdpType::offer ? "offer" : "answer"; }

std::optional<std::string_view> MediaSection::find(std::string_view key) const { return find_in(attributes, key); }
std::vector<std::string_view> MediaSection::all(std::string_view key) const { return all_in(attributes, key); }
// Appends at the end, so a repeated key adds a second entry that find() does not return but all()
// does.
void MediaSection::add(std::string key, std::optional<std::string> value) {
  attributes.push_back({std::move(key), std::move(value)});
}

std::optional<std::string_view> SessionDescription::find(std::string_view key) const {
  return find_in(attributes, key);
}
std::vector<std::string_view> SessionDescription::all(std::string_view key) const { return all_in(attributes, key); }
void SessionDescription::add(std::string key, std::optional<std::string> value) {
  attributes.push_back({std::move(key), std::move(value)});
}

}  // namespace molvex_platform::webrtc::sdp

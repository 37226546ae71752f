#include "core/base/json_read.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace molvex_core {

namespace {

// Calls `on` with each bracket, brace and colon of the text outside strings, until it returns false.
// Both pre-scans below are one linear pass, whatever the text holds.
template <class On>
void for_each_structural(std::string_view text, On on) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character can never close the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{' || c == ']' || c == '}' || c == ':') {
      if (!on(c)) return;
    }
  }
}

// Builds nothing: a second pass over refused text, only to hear the parser's reason.
struct JsonErrorOnlySax : nlohmann::json_sax<nlohmann::ordered_json> {
  std::string message = "JSON 解析失败";
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    message = e.what();
    return false;
  }
};

}  // namespace

std::string json_read_error(std::string_view text, std::size_t max_depth) {
  if (json_text_depth(text, max_depth) > max_depth) return "嵌套超过 " + std::to_string(max_depth) + " 层";
  if (json_text_members(text) > kJsonMaxMembers) return "对象成员超过 " + std::to_string(kJsonMaxMembers) + " 个";
  JsonErrorOnlySax sax;
  (void)nlohmann::ordered_json::sax_parse(text, &sax);
  return sax.message;
}

std::size_t json_text_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  for_each_structural(text, [&](char c) {
    if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      return deepest <= limit;
    }
    if ((c == ']' || c == '}') && depth > 0) --depth;  // unbalanced text is the parser's to refuse
    return true;
  });
  return deepest > limit ? limit + 1 : deepest;
}

std::size_t json_text_members(std::string_view text, std::size_t limit) {
  // Per open container: its member count, or npos for an array.
  constexpr std::size_t kArray = static_cast<std::size_t>(-1);
  std::vector<std::size_t> open;  // json_read checked the depth first
  std::size_t depth = 0;
  std::size_t most = 0;
  for_each_structural(text, [&](char c) {
    if (c == '[' || c == '{') {
      if (depth == open.size()) open.push_back(0);
      open[depth++] = c == '{' ? 0 : kArray;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (depth > 0 && open[depth - 1] != kArray && ++open[depth - 1] > most) {
      most = open[depth - 1];
    }
    return most <= limit;
  });
  return most > limit ? limit + 1 : most;
}

std::optional<nlohmann::ordered_json> json_read(std::string_view text, std::size_t max_depth) {
  if (json_text_depth(text, max_depth) > max_depth) return std::nullopt;
  if (json_text_members(text) > kJsonMaxMembers) return std::nullopt;
  auto value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool json_within_depth(const nlohmann::ordered_json& value, std::size_t max_depth) {
  std::vector<std::pair<const nlohmann::ordered_json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth + 1 > max_depth) return false;
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return true;
}

}  // namespace molvex_core

#include "core/fixed_password.hpp"

#include "core/base/base64.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace molvex_core {
namespace {

constexpr std::string_view kLog = "molvex_core::store";

std::optional<std::string> seal(Store& store, std::string_view password) {
  if (!store.secret_store || !store.secret_store->available()) return std::nullopt;
  return store.secret_store->seal_with(kSealedPasswordPrefix, kFixedPasswordAad, password);
}

void warn_plain_once(Store& store) {
  if (store.plain_password_warned) return;
  store.plain_password_warned = true;
  log::warn(kLog, "[store] 没有可用的密钥存储，固定密码仍以旧格式保存");
}

}  // namespace

std::string vault_decode_plain(std::string_view stored) {
  if (stored.size() <= kPlainPasswordPrefix.size() || !stored.starts_with(kPlainPasswordPrefix)) return {};
  auto bytes = base64_decode_lenient(stored.substr(kPlainPasswordPrefix.size()));
  std::string text(bytes.begin(), bytes.end());
  // clip_utf16 rewrites invalid sequences, so an unchanged copy means valid UTF-8.
  return clip_utf16(text, std::string::npos) == text ? text : std::string();
}

std::string fixed_password_stored_form(Store& store, std::string_view password) {
  if (password.empty()) return {};
  if (auto sealed = seal(store, password)) return *sealed;
  warn_plain_once(store);
  return std::string(kPlainPasswordPrefix) + base64_encode(password);
}

std::string fixed_password_plain(const Store& store) {
  const std::string& stored = store.config.fixed_password;
  if (stored.starts_with(kSealedPasswordPrefix)) {
    if (!store.secret_store) return {};
    return store.secret_store->open_with(kSealedPasswordPrefix, kFixedPasswordAad, stored).value_or("");
  }
  return vault_decode_plain(stored);
}

bool has_fixed_password(const Store& store) {
  const std::string& stored = store.config.fixed_password;
  if (stored.size() > kSealedPasswordPrefix.size() && stored.starts_with(kSealedPasswordPrefix)) return true;
  return !vault_decode_plain(stored).empty();
}

void fixed_password_upgrade(Store& store) {
  const std::string plain = vault_decode_plain(store.config.fixed_password);
  if (plain.empty()) return;
  if (auto sealed = seal(store, plain)) {
    store.config.fixed_password = std::move(*sealed);
  } else {
    warn_plain_once(store);
  }
}

}  // namespace molvex_core

/*
 * Converts the host's fixed password between its stored forms and clear text, and keeps the
 * store's flags about it. Writers go through seal, which needs an available secret store. Readers
 * use vault_decode_plain for the older "plain:" form or the store's open calls for sealed text.
 * fixed_password_open records why a sealed value failed, in fixed_password_unavailable or
 * fixed_password_needs_reset, and reports flag changes so that callers republish the state.
 * upgrade and after_store_ready move a "plain:" value to the sealed form once a store is usable.
 */
#include "core/fixed_password.hpp"

#include "core/base/base64.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace molvex_core {
namespace {

constexpr std::string_view kFixedPasswordLog = "molvex_core::store";

std::optional<std::string> seal(Store& store, std::string_view password) {
  if (!store.secret_store || !store.secret_store->available()) return std::nullopt;
  return store.secret_store->seal_with(kSealedPasswordPrefix, kFixedPasswordAad, password);
}

void warn_plain_once(Store& store) {
  if (store.plain_password_warned) return;
  store.plain_password_warned = true;
  log::warn(kFixedPasswordLog, "[store] 没有可用的密钥存储，固定密码仍以旧格式保存");
}

}  // namespace

std::string vault_decode_plain(std::string_view stored) {
  // A value that is only the prefix, or that has any other prefix, decodes to empty, which callers
  // read as no password.
  if (stored.size() <= kPlainPasswordPrefix.size() || !stored.starts_with(kPlainPasswordPrefix)) return {};
  auto bytes = base64_decode_lenient(stored.substr(kPlainPasswordPrefix.size()));
  std::string text(bytes.begin(), bytes.end());
  // clip_utf16 rewrites invalid sequences, so an unchanged copy means valid UTF-8.
  return clip_utf16(text, std::string::npos) == text ? text : std::string();
}

std::optional<std::string> fixed_password_stored_form(Store& store, std::string_view password) {
  // The empty password needs no sealing and is stored as empty text.
  if (password.empty()) return std::string();
  return seal(store, password);
}

std::string fixed_password_plain(const Store& store) {
  const std::string& stored = store.config.fixed_password;
  if (stored.starts_with(kSealedPasswordPrefix)) {
    if (!store.secret_store) return {};
    return store.secret_store->open_with(kSealedPasswordPrefix, kFixedPasswordAad, stored).value_or("");
  }
  return vault_decode_plain(stored);
}

bool fixed_password_open(Store& store, std::string& plain) {
  const std::string& stored = store.config.fixed_password;
  const bool was_unavailable = store.fixed_password_unavailable;
  // Any value that is not sealed, including an empty one, clears the unavailable flag. Returning
  // the old flag reports whether it changed.
  if (!stored.starts_with(kSealedPasswordPrefix)) {
    plain = vault_decode_plain(stored);
    store.fixed_password_unavailable = false;
    return was_unavailable;
  }
  auto opened = store.secret_store->open_checked(kSealedPasswordPrefix, kFixedPasswordAad, stored);
  if (auto* text = std::get_if<std::string>(&opened)) {
    plain = std::move(*text);
    store.fixed_password_unavailable = false;
    if (was_unavailable) {
      store.fixed_password_warned = false;
      log::info(kFixedPasswordLog, "[store] 固定密码已可用");
    }
    return was_unavailable;
  }
  plain.clear();
  const OpenFailure failure = std::get<OpenFailure>(opened);
  if (!store.fixed_password_warned) {
    store.fixed_password_warned = true;
    log::warn(kFixedPasswordLog, "[store] 固定密码解不开（{}），暂不接受固定密码验证",
              failure == OpenFailure::key_unavailable ? "密钥存储不可用" : "密钥已丢失或内容损坏");
  }
  // An unavailable store may come back; a missing key or a bad text will not.
  if (failure == OpenFailure::key_unavailable) {
    store.fixed_password_unavailable = true;
    // True only on the change into unavailable; repeated failures of the same kind report no
    // change.
    return !was_unavailable;
  }
  store.fixed_password_unavailable = false;
  // Already flagged for reset: only a drop of the unavailable flag counts as a change here.
  if (store.fixed_password_needs_reset) return was_unavailable;
  store.fixed_password_needs_reset = true;
  return true;
}

bool fixed_password_after_store_ready(Store& store) {
  // A decodable "plain:" value is sealed rather than checked for opening, and this path never
  // reports a change to the published flags.
  if (!vault_decode_plain(store.config.fixed_password).empty()) {
    if (!store.secret_store->available()) {
      warn_plain_once(store);
      return false;
    }
    (void)store_save_config(store);  // seals it on the way
    return false;
  }
  std::string plain;
  return fixed_password_open(store, plain);
}

bool has_fixed_password(const Store& store) {
  if (store.fixed_password_needs_reset) return false;
  const std::string& stored = store.config.fixed_password;
  // Needs text after the prefix, so a bare sealed prefix does not count as a password.
  if (stored.size() > kSealedPasswordPrefix.size() && stored.starts_with(kSealedPasswordPrefix)) return true;
  return !vault_decode_plain(stored).empty();
}

void fixed_password_upgrade(Store& store) {
  // Before the real store is installed (the load's own save) there is nothing to seal with, and
  // nothing to warn about yet.
  if (!store.secret_store || !store.secret_store->available()) return;
  const std::string plain = vault_decode_plain(store.config.fixed_password);
  if (plain.empty()) return;
  if (auto sealed = seal(store, plain)) {
    store.config.fixed_password = std::move(*sealed);
  } else {
    // The value stays in "plain:" form and is tried again at a later save.
    warn_plain_once(store);
  }
}

}  // namespace molvex_core

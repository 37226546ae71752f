// The Secret Service backend: one schema whose items carry the string attributes "service" and
// "account", secrets stored as binary values in the default collection, synchronous calls.
#include <libsecret/secret.h>

#include "keyring_prompt.hpp"
#include "platform/secret/secret_store.hpp"

namespace molvex_platform::secret {
namespace {

constexpr const char* kContentType = "application/octet-stream";
// needs_user's own codes, outside libsecret's small error range.
constexpr int kNeedsUnlock = 1001;
constexpr int kNeedsKeyring = 1002;

const SecretSchema* item_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.molvex.SecretItem";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Set by take_error when the daemon we talked to is gone (it restarted): libsecret keeps calling
// its old bus name until the cached service is dropped. Per thread, as the calls are synchronous.
thread_local bool t_service_gone = false;

bool service_gone(const GError* error) {
  return error->domain == G_DBUS_ERROR &&
         (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
          error->code == G_DBUS_ERROR_DISCONNECTED || error->code == G_DBUS_ERROR_UNKNOWN_OBJECT);
}

// Nobody owns the Secret Service's name and no bus service file provides it, or there is no
// session bus to ask on at all.
bool no_secret_service(const GError* error) {
  if (error->domain == G_DBUS_ERROR)
    return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           error->code == G_DBUS_ERROR_FILE_NOT_FOUND;
  return error->domain == G_IO_ERROR &&
         (error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_CONNECTION_REFUSED);
}

StoreError take_error(GError* error) {
  t_service_gone = service_gone(error);
  StoreError out{error->code, error->message ? error->message : "", no_secret_service(error)};
  g_error_free(error);
  return out;
}

// Runs `call`, and once more on a new connection when the daemon had gone meanwhile.
template <class Call>
auto on_current_daemon(Call call) {
  t_service_gone = false;
  auto result = call();
  if (!t_service_gone) return result;
  secret_service_disconnect();
  t_service_gone = false;
  return call();
}

class LibsecretStore final : public SecretStore {
 public:
  ReadResult read(const ItemName& item) override {
    return on_current_daemon([&] { return read_once(item); });
  }

  AddResult add(const ItemName& item, std::span<const std::uint8_t> data) override {
    // The Secret Service replaces an item with the same attributes on store; look first so that an
    // existing item is reported, as the caller decides whether replacing it is right.
    auto existing = read(item);
    if (auto* e = std::get_if<StoreError>(&existing)) return *e;
    if (!std::holds_alternative<NotFound>(existing)) return Duplicate{};
    if (auto e = on_current_daemon([&] { return store(item, data); })) return *e;
    return Done{};
  }

  UpdateResult update(const ItemName& item, std::span<const std::uint8_t> data) override {
    auto existing = read(item);
    if (auto* e = std::get_if<StoreError>(&existing)) return *e;
    if (std::holds_alternative<NotFound>(existing)) return NotFound{};
    if (auto e = on_current_daemon([&] { return store(item, data); })) return *e;
    return Done{};
  }

  std::optional<std::string> error_text(const StoreError& error) const override {
    if (error.message.empty()) return std::nullopt;
    return error.message;
  }

  std::optional<StoreError> needs_user(const ItemName& item, bool create) override {
    return on_current_daemon([&] { return needs_user_once(item, create); });
  }

  PromptResult ask_user(const ItemName&, bool create, PromptCancel& cancel) override {
    // Our items live in the default keyring: that is the one to open or make.
    return run_keyring_prompt(create, cancel);
  }

 private:
  static ReadResult read_once(const ItemName& item) {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(item_schema(), nullptr, &error, "service",
                                                            item.service.c_str(), "account",
                                                            item.account.c_str(), nullptr);
    if (error) {
      if (value) secret_value_unref(value);
      return take_error(error);
    }
    if (!value) return NotFound{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::vector<std::uint8_t> out(bytes, bytes + length);
    secret_value_unref(value);
    return out;
  }

  static std::optional<StoreError> needs_user_once(const ItemName& item, bool create) {
    // Only look: no unlocking search, no collection made, so the keyring daemon has nothing to ask.
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) return error ? take_error(error) : StoreError{-1, {}};
    GHashTable* attributes = secret_attributes_build(item_schema(), "service", item.service.c_str(), "account",
                                                     item.account.c_str(), nullptr);
    // Without the schema: gnome-keyring cannot match a schema name against the items of a keyring
    // that has stayed locked since it was loaded (after a restart), and would report them missing.
    GList* found = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    std::optional<StoreError> answer;
    if (error) {
      answer = take_error(error);
    } else {
      bool unlocked = false, locked = false;
      for (GList* l = found; l; l = l->next) {
        (secret_item_get_locked(SECRET_ITEM(l->data)) ? locked : unlocked) = true;
      }
      if (!unlocked && locked) {
        answer = StoreError{kNeedsUnlock, "密钥环已锁定"};
      } else if (!unlocked && create) {
        // Missing: it would be made in the default keyring, which must exist and be open.
        SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                        SECRET_COLLECTION_NONE, nullptr, &error);
        if (error) {
          answer = take_error(error);
        } else if (!collection) {
          answer = StoreError{kNeedsKeyring, "还没有默认密钥环"};
        } else if (secret_collection_get_locked(collection)) {
          answer = StoreError{kNeedsUnlock, "密钥环已锁定"};
        }
        if (collection) g_object_unref(collection);
      }
    }
    g_list_free_full(found, g_object_unref);
    g_object_unref(service);
    return answer;
  }

  static std::optional<StoreError> store(const ItemName& item, std::span<const std::uint8_t> data) {
    const std::string label = item.service + " (" + item.account + ")";
    // gchar and uint8_t are both byte types; secret_value_new copies the bytes.
    const auto* bytes = data.empty() ? "" : reinterpret_cast<const gchar*>(data.data());
    SecretValue* value = secret_value_new(bytes, static_cast<gssize>(data.size()), kContentType);
    GError* error = nullptr;
    const gboolean ok = secret_password_store_binary_sync(
        item_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error, "service",
        item.service.c_str(), "account", item.account.c_str(), nullptr);
    secret_value_unref(value);
    if (error) return take_error(error);
    if (!ok) return StoreError{-1, {}};
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<SecretStore> make_system_secret_store() { return std::make_shared<LibsecretStore>(); }

}  // namespace molvex_platform::secret

// The credential store on Linux: the Secret Service (GNOME Keyring, KWallet ...) through
// libsecret. The item carries the attributes "service" and "account" and is found by those two
// alone (not by the schema's name), as a Keychain item is found by service and account; so
// `secret-tool lookup service Corvalin account <api base>` finds it, and it finds an item that
// another program stored under them.
//
// libsecret answers a lookup or a removal that met only locked items (the user dismissed the
// unlock prompt, or there is no one to show it) as if there were no item; a search that unlocks
// nothing tells the two apart.

// The search for items' paths (which unlocks and loads nothing) is in the part of the API that
// libsecret marks as subject to change.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <optional>

#include "app/account/credential_store.hpp"
#include "support/shared_library.hpp"
#include "support/text.hpp"

namespace corvalin::account {

namespace {

// libsecret (and GLib through it), loaded when the first item is opened, not with the program:
// the headless agent never maps it nor GLib, GIO and what they bring.
struct Secret {
  decltype(&::secret_service_get_sync) service_get_sync = nullptr;
  decltype(&::secret_attributes_build) attributes_build = nullptr;
  decltype(&::secret_service_search_for_dbus_paths_sync) service_search_for_dbus_paths_sync = nullptr;
  decltype(&::secret_password_lookup_binary_sync) password_lookup_binary_sync = nullptr;
  decltype(&::secret_value_get) value_get = nullptr;
  decltype(&::secret_value_unref) value_unref = nullptr;
  decltype(&::secret_password_store_sync) password_store_sync = nullptr;
  decltype(&::secret_password_clear_sync) password_clear_sync = nullptr;
  decltype(&::g_error_free) error_free = nullptr;
  decltype(&::g_strfreev) strfreev = nullptr;
  decltype(&::g_hash_table_unref) hash_table_unref = nullptr;
  decltype(&::g_object_unref) object_unref = nullptr;
};

// Loaded once; nothing when the library cannot be loaded.
const Secret* load_secret() {
  static const std::optional<Secret> loaded = []() -> std::optional<Secret> {
    auto library = support::SharedLibrary::open("libsecret-1.so.0");
    if (!library) return std::nullopt;
    Secret secret;
    library->find("secret_service_get_sync", secret.service_get_sync);
    library->find("secret_attributes_build", secret.attributes_build);
    library->find("secret_service_search_for_dbus_paths_sync", secret.service_search_for_dbus_paths_sync);
    library->find("secret_password_lookup_binary_sync", secret.password_lookup_binary_sync);
    library->find("secret_value_get", secret.value_get);
    library->find("secret_value_unref", secret.value_unref);
    library->find("secret_password_store_sync", secret.password_store_sync);
    library->find("secret_password_clear_sync", secret.password_clear_sync);
    library->find("g_error_free", secret.error_free);
    library->find("g_strfreev", secret.strfreev);
    library->find("g_hash_table_unref", secret.hash_table_unref);
    library->find("g_object_unref", secret.object_unref);
    if (!library->complete()) return std::nullopt;
    return secret;
  }();
  return loaded ? &*loaded : nullptr;
}

const SecretSchema* schema() {
  static const SecretSchema value = {"org.corvalin.Credential",
                                     SECRET_SCHEMA_DONT_MATCH_NAME,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                     0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

// Owns a GError; its message is never shown (it may name the item).
struct Error {
  const Secret& secret;
  GError* error = nullptr;
  ~Error() {
    if (error != nullptr) secret.error_free(error);
  }
  GError** out() { return &error; }
  explicit operator bool() const { return error != nullptr; }
};

class SecretEntry final : public CredentialEntry {
 public:
  SecretEntry(const Secret& secret, std::string service, std::string account)
      : secret_(secret), service_(std::move(service)), account_(std::move(account)) {}

  // Why a lookup or a removal found nothing: NoEntry only when no item, locked or not, is there.
  // Asks for the items' paths only: nothing is unlocked or loaded.
  StoreFailure nothing_found() const {
    Error error{secret_};
    SecretService* service = secret_.service_get_sync(SECRET_SERVICE_NONE, nullptr, error.out());
    if (service == nullptr) return StoreFailure::Failed;
    GHashTable* attributes =
        secret_.attributes_build(schema(), "service", service_.c_str(), "account", account_.c_str(), nullptr);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    const bool searched = attributes != nullptr &&
                          secret_.service_search_for_dbus_paths_sync(service, schema(), attributes, nullptr, &unlocked,
                                                                    &locked, error.out());
    const auto empty = [](gchar** paths) { return paths == nullptr || *paths == nullptr; };
    const bool none = searched && !error && empty(unlocked) && empty(locked);
    secret_.strfreev(unlocked);
    secret_.strfreev(locked);
    if (attributes != nullptr) secret_.hash_table_unref(attributes);
    secret_.object_unref(service);
    return none ? StoreFailure::NoEntry : StoreFailure::Failed;
  }

  Result<std::string, StoreFailure> read() override {
    Error error{secret_};
    SecretValue* value = secret_.password_lookup_binary_sync(schema(), nullptr, error.out(), "service", service_.c_str(),
                                                            "account", account_.c_str(), nullptr);
    if (error) return make_unexpected(StoreFailure::Failed);
    if (value == nullptr) return make_unexpected(nothing_found());
    gsize length = 0;
    const gchar* bytes = secret_.value_get(value, &length);
    std::string text(bytes, length);
    secret_.value_unref(value);
    if (!support::is_valid_utf8(text)) return make_unexpected(StoreFailure::Failed);
    return text;
  }

  Result<void, StoreFailure> write(std::string_view value) override {
    Error error{secret_};
    const std::string text(value);
    const std::string label = "Corvalin (" + account_ + ")";
    const gboolean stored = secret_.password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                                       nullptr, error.out(), "service", service_.c_str(), "account",
                                                       account_.c_str(), nullptr);
    if (!stored || error) return make_unexpected(StoreFailure::Failed);
    return {};
  }

  Result<void, StoreFailure> remove() override {
    Error error{secret_};
    const gboolean removed = secret_.password_clear_sync(schema(), nullptr, error.out(), "service", service_.c_str(),
                                                        "account", account_.c_str(), nullptr);
    if (error) return make_unexpected(StoreFailure::Failed);
    if (!removed) return make_unexpected(nothing_found());
    return {};
  }

 private:
  const Secret& secret_;
  const std::string service_;
  const std::string account_;
};

class SecretStore final : public CredentialStore {
 public:
  std::unique_ptr<CredentialEntry> open(std::string_view service, std::string_view account) override {
    // Attribute values are C strings: an empty or NUL-carrying name cannot address an item.
    const auto usable = [](std::string_view text) {
      return !text.empty() && text.find('\0') == std::string_view::npos && support::is_valid_utf8(text);
    };
    if (!usable(service) || !usable(account)) return nullptr;
    const Secret* secret = load_secret();
    if (secret == nullptr) return nullptr;
    return std::make_unique<SecretEntry>(*secret, std::string(service), std::string(account));
  }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() { return std::make_shared<SecretStore>(); }

}  // namespace corvalin::account

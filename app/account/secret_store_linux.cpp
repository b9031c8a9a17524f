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

#include "app/account/credential_store.hpp"
#include "support/text.hpp"

namespace corvalin::account {

namespace {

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
  GError* error = nullptr;
  ~Error() {
    if (error != nullptr) g_error_free(error);
  }
  GError** out() { return &error; }
  explicit operator bool() const { return error != nullptr; }
};

class SecretEntry final : public CredentialEntry {
 public:
  SecretEntry(std::string service, std::string account) : service_(std::move(service)), account_(std::move(account)) {}

  // Why a lookup or a removal found nothing: NoEntry only when no item, locked or not, is there.
  // Asks for the items' paths only: nothing is unlocked or loaded.
  StoreFailure nothing_found() const {
    Error error;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, error.out());
    if (service == nullptr) return StoreFailure::Failed;
    GHashTable* attributes =
        secret_attributes_build(schema(), "service", service_.c_str(), "account", account_.c_str(), nullptr);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    const bool searched = attributes != nullptr &&
                          secret_service_search_for_dbus_paths_sync(service, schema(), attributes, nullptr, &unlocked,
                                                                    &locked, error.out());
    const auto empty = [](gchar** paths) { return paths == nullptr || *paths == nullptr; };
    const bool none = searched && !error && empty(unlocked) && empty(locked);
    g_strfreev(unlocked);
    g_strfreev(locked);
    if (attributes != nullptr) g_hash_table_unref(attributes);
    g_object_unref(service);
    return none ? StoreFailure::NoEntry : StoreFailure::Failed;
  }

  Result<std::string, StoreFailure> read() override {
    Error error;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, error.out(), "service", service_.c_str(),
                                                            "account", account_.c_str(), nullptr);
    if (error) return make_unexpected(StoreFailure::Failed);
    if (value == nullptr) return make_unexpected(nothing_found());
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string text(bytes, length);
    secret_value_unref(value);
    if (!support::is_valid_utf8(text)) return make_unexpected(StoreFailure::Failed);
    return text;
  }

  Result<void, StoreFailure> write(std::string_view value) override {
    Error error;
    const std::string text(value);
    const std::string label = "Corvalin (" + account_ + ")";
    const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                                       nullptr, error.out(), "service", service_.c_str(), "account",
                                                       account_.c_str(), nullptr);
    if (!stored || error) return make_unexpected(StoreFailure::Failed);
    return {};
  }

  Result<void, StoreFailure> remove() override {
    Error error;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, error.out(), "service", service_.c_str(),
                                                        "account", account_.c_str(), nullptr);
    if (error) return make_unexpected(StoreFailure::Failed);
    if (!removed) return make_unexpected(nothing_found());
    return {};
  }

 private:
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
    return std::make_unique<SecretEntry>(std::string(service), std::string(account));
  }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() { return std::make_shared<SecretStore>(); }

}  // namespace corvalin::account

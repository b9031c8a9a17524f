#pragma once

// The credential store: generic-password items found by service and account. On macOS the
// Keychain; on Linux the Secret Service through libsecret (secret_store_linux.cpp). There is no
// plain-file store: without a secret service every operation fails.
//
// Every call blocks until the store answers; callers run them on the blocking pool.

#include <memory>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace corvalin::account {

enum class StoreFailure {
  NoEntry,  // there is no such item
  Failed,   // anything else: refused, locked, no service, a value that is not UTF-8
};

// One item's handle, opened for one operation.
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  // The item's value as UTF-8 text.
  [[nodiscard]] virtual Result<std::string, StoreFailure> read() = 0;
  // Creates the item or replaces its value.
  [[nodiscard]] virtual Result<void, StoreFailure> write(std::string_view value) = 0;
  // Deletes the item; NoEntry when there was none.
  [[nodiscard]] virtual Result<void, StoreFailure> remove() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The handle of the item of `service` and `account`; nothing when the store refuses to make one.
  [[nodiscard]] virtual std::unique_ptr<CredentialEntry> open(std::string_view service, std::string_view account) = 0;
};

// The system's store.
std::shared_ptr<CredentialStore> system_credential_store();

}  // namespace corvalin::account

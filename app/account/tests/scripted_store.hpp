/*
 * Keeps items in one map keyed by service and account, and hands out Entry objects that refer back
 * to the store and look up their key on every call. Test-side put and get therefore see the same
 * data as the code under test. One mutex guards both the map and the Faults, and the Faults are
 * checked at each operation, so set_faults also affects entries opened earlier. Each fault is
 * checked before the map is touched, so a failing write or remove leaves the item as it was. An
 * Entry holds a reference to its store and must not outlive it.
 */
#pragma once

// A credential store in memory whose operations can be made to fail, for the paths a real
// keyring does not produce on demand.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/account/credential_store.hpp"

namespace corvalin::account::testing {

class ScriptedStore final : public CredentialStore {
 public:
  struct Faults {
    bool refuse_open = false;
    bool fail_read = false;
    bool fail_write = false;
    bool fail_remove = false;
  };

  std::unique_ptr<CredentialEntry> open(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (faults_.refuse_open) return nullptr;
    return std::make_unique<Entry>(*this, std::string(service) + "\n" + std::string(account));
  }

  void set_faults(Faults faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
  }
  void put(const std::string& service, const std::string& account, std::string value) {
    std::lock_guard lock(mutex_);
    items_[service + "\n" + account] = std::move(value);
  }
  std::optional<std::string> get(const std::string& service, const std::string& account) const {
    std::lock_guard lock(mutex_);
    const auto it = items_.find(service + "\n" + account);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }

 private:
  class Entry final : public CredentialEntry {
   public:
    Entry(ScriptedStore& store, std::string key) : store_(store), key_(std::move(key)) {}
    Result<std::string, StoreFailure> read() override {
      std::lock_guard lock(store_.mutex_);
      if (store_.faults_.fail_read) return make_unexpected(StoreFailure::Failed);
      const auto it = store_.items_.find(key_);
      // A missing item is NoEntry, kept apart from an injected Failed.
      if (it == store_.items_.end()) return make_unexpected(StoreFailure::NoEntry);
      return it->second;
    }
    Result<void, StoreFailure> write(std::string_view value) override {
      std::lock_guard lock(store_.mutex_);
      if (store_.faults_.fail_write) return make_unexpected(StoreFailure::Failed);
      store_.items_[key_] = std::string(value);
      return {};
    }
    Result<void, StoreFailure> remove() override {
      std::lock_guard lock(store_.mutex_);
      if (store_.faults_.fail_remove) return make_unexpected(StoreFailure::Failed);
      // erase returns how many items it removed; 0 means there was nothing to remove.
      if (store_.items_.erase(key_) == 0) return make_unexpected(StoreFailure::NoEntry);
      return {};
    }

   private:
    ScriptedStore& store_;
    std::string key_;
  };

  // mutable so the const get() can still lock.
  mutable std::mutex mutex_;
  Faults faults_;
  std::map<std::string, std::string> items_;
};

}  // namespace corvalin::account::testing

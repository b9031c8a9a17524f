/*
 * Keeps the token pair in the credential store, using the web API base as the item's account.
 * Three coroutines share one helper, on_entry. It opens a fresh handle, runs one store operation
 * on the blocking pool, and turns a handle that cannot be opened or a job that did not end into
 * user-facing texts. load_saved_tokens parses the stored text and sets client.tokens, and
 * save_tokens writes without touching the client. delete_saved_session clears client.tokens once
 * the item is gone. All three need a configured base and return the not-configured text otherwise.
 */
#include "app/account/saved_session.hpp"

#include "app/account/account_environment.hpp"
#include "app/account/web_api.hpp"
#include "support/runtime.hpp"

namespace corvalin::account {

namespace {

// Returned for any operation when open gives no handle.
constexpr std::string_view cannot_access_text = "Couldn't access secure account storage.";

// The base address of a configured client, or the "not configured" text.
Result<std::string, std::string> session_account(const AuthClient& client) {
  // The base URL is the item's account, so each web API base has its own saved session.
  if (!client.api_base_url) return make_unexpected(std::string(not_configured_text));
  return *client.api_base_url;
}

// Runs one operation on the item's handle on the blocking pool: the handle that could not be
// opened gives cannot_access_text, a job that did not end gives `failed`.
template <class T, class Operation>
support::Task<Result<T, std::string>> on_entry(std::shared_ptr<CredentialStore> store, std::string account,
                                               std::string failed, Operation operation) {
  // Store, account and operation are moved into the job so it owns all it uses while running on
  // the pool.
  auto job = [store = std::move(store), account = std::move(account), operation = std::move(operation)]()
      -> Result<T, std::string> {
    auto entry = store->open(credential_service, account);
    if (!entry) return make_unexpected(std::string(cannot_access_text));
    return operation(*entry);
  };
  auto running = support::spawn_blocking(std::move(job));
  auto ran = co_await std::move(running);
  if (!ran) co_return make_unexpected(std::move(failed));
  // The operation's own error passes through unchanged, so cannot_access_text and the operation's
  // texts reach the caller as they are.
  co_return std::move(*ran);
}

}  // namespace

support::Task<Result<std::optional<Tokens>, std::string>> load_saved_tokens(AuthClient& client,
                                                                           std::shared_ptr<CredentialStore> store) {
  auto account = session_account(client);
  if (!account) co_return make_unexpected(std::move(account.error()));
  // One text serves both a failing store read and a job that did not end.
  const std::string read_failed = "Couldn't read secure account storage.";
  auto reading = on_entry<std::optional<std::string>>(
      std::move(store), std::move(*account), read_failed,
      [read_failed](CredentialEntry& entry) -> Result<std::optional<std::string>, std::string> {
        auto value = entry.read();
        if (value) return std::optional<std::string>(std::move(*value));
        // A missing item means no saved session; any other store failure, a locked store among
        // them, is an error.
        if (value.error() == StoreFailure::NoEntry) return std::optional<std::string>();
        return make_unexpected(read_failed);
      });
  auto value = co_await std::move(reading);
  if (!value) co_return make_unexpected(std::move(value.error()));
  if (!*value) co_return std::optional<Tokens>();
  auto tokens = parse_saved_tokens(**value);
  // A value that is not a valid pair gives an error and leaves client.tokens as they were.
  if (!tokens) co_return make_unexpected(std::string("The saved session could not be read."));
  // fetch_account relies on client.tokens being set here before it asks for the user.
  client.tokens = *tokens;
  co_return std::move(tokens);
}

support::Task<Result<void, std::string>> save_tokens(const AuthClient& client, std::shared_ptr<CredentialStore> store,
                                                     Tokens tokens) {
  // The text is built before the base is checked; a pair that cannot be serialised fails without
  // touching the store.
  auto text = saved_tokens_json(tokens);
  if (!text) co_return make_unexpected(std::string("Couldn't save the session."));
  auto account = session_account(client);
  if (!account) co_return make_unexpected(std::move(account.error()));
  const std::string write_failed = "Couldn't save the session securely.";
  auto writing = on_entry<void>(std::move(store), std::move(*account), write_failed,
                                [text = std::move(*text), write_failed](CredentialEntry& entry) -> Result<void, std::string> {
                                  if (entry.write(text)) return {};
                                  return make_unexpected(write_failed);
                                });
  co_return co_await std::move(writing);
}

support::Task<Result<void, std::string>> delete_saved_session(AuthClient& client, std::shared_ptr<CredentialStore> store) {
  auto account = session_account(client);
  if (!account) co_return make_unexpected(std::move(account.error()));
  const std::string remove_failed = "Couldn't remove the saved session. Please try again.";
  auto removing = on_entry<void>(std::move(store), std::move(*account), remove_failed,
                                 [remove_failed](CredentialEntry& entry) -> Result<void, std::string> {
                                   auto removed = entry.remove();
                                   // An item already gone counts as deleted, so signing out twice
                                   // succeeds.
                                   if (removed || removed.error() == StoreFailure::NoEntry) return {};
                                   return make_unexpected(remove_failed);
                                 });
  auto removed = co_await std::move(removing);
  if (!removed) co_return make_unexpected(std::move(removed.error()));
  // Clearing last means the next account check reads the store again instead of reusing the old
  // pair.
  client.tokens.reset();
  co_return Result<void, std::string>{};
}

}  // namespace corvalin::account

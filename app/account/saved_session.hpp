#pragma once

// The saved session: one credential-store item per web API base (service "Corvalin", account
// the base) holding the token pair as {"accessToken":"…","refreshToken":"…"}. A handle is opened
// for each operation. Called with the account lock held; the store's calls run on the blocking
// pool. `client` is the guarded AuthClient, which outlives every call.

#include <optional>
#include <string>

#include "app/account/auth_client.hpp"
#include "app/account/credential_store.hpp"
#include "support/result.hpp"
#include "support/task.hpp"

namespace corvalin::account {

// The tokens read into `client.tokens`; nothing when there is no saved session (not an error).
support::Task<Result<std::optional<Tokens>, std::string>> load_saved_tokens(AuthClient& client,
                                                                           std::shared_ptr<CredentialStore> store);

// Writes the pair (creating or replacing the item); `client.tokens` are left to the caller.
support::Task<Result<void, std::string>> save_tokens(const AuthClient& client, std::shared_ptr<CredentialStore> store,
                                                     Tokens tokens);

// Deletes the item (none there counts as deleted) and then clears `client.tokens`; on a failure
// the tokens stay.
support::Task<Result<void, std::string>> delete_saved_session(AuthClient& client, std::shared_ptr<CredentialStore> store);

}  // namespace corvalin::account

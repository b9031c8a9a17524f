#pragma once

// The account check against the web API (with the token renewal on a 401), its publication to
// the control server for the status and the phones, the background account task, and sign-out.
// Lock order: the account lock, then briefly the agent slot, then the agent's settings lock.

#include <memory>
#include <optional>
#include <string>

#include "app/account/account_environment.hpp"
#include "app/account/auth_client.hpp"
#include "app/desktop/app_state.hpp"
#include "app/telemetry/telemetry_context.hpp"
#include "support/result.hpp"
#include "support/task.hpp"

namespace corvalin::account {

// The signed-in account, nothing when there is none, or an error text. The account lock is held
// (`client` is the guarded client).
support::Task<Result<std::optional<User>, std::string>> fetch_account(AuthClient& client,
                                                                     std::shared_ptr<CredentialStore> store);

// Hands the account (or none) to the running agent's control server; nothing while the agent is
// not stored. Takes the agent slot briefly.
support::Task<void> publish_account(std::shared_ptr<desktop::AppState> state, std::optional<User> user);

// fetch_account under the account lock, then its outcome published; the check's error otherwise.
support::Task<Result<void, std::string>> refresh_and_publish_account(std::shared_ptr<desktop::AppState> state,
                                                                    std::shared_ptr<const AccountEnvironment> env);

// Ends the session: no sign-in waiting, the saved session deleted, then "/auth/logout" with the
// refresh token that was held. The account lock is held.
support::Task<Result<void, std::string>> sign_out(AuthClient& client, std::shared_ptr<CredentialStore> store);

// The page's sign-out: cancels a running sign-in, signs out and publishes no account.
support::Task<Result<void, std::string>> logout(std::shared_ptr<desktop::AppState> state,
                                               std::shared_ptr<const AccountEnvironment> env);

// The account task: "desktop_installed" until delivered once, the first check, "desktop_started"
// with its outcome, then a check every period after the previous one ended. Never ends.
support::Task<void> run_account_task(std::shared_ptr<desktop::AppState> state, std::shared_ptr<const AccountEnvironment> env,
                                     telemetry::TelemetryContext context, bool install_reported);

}  // namespace corvalin::account

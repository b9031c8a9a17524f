/*
 * Checks the signed-in account against the web API, publishes the outcome to the running agent,
 * runs the background account task and signs out. fetch_account does the core work. It loads the
 * saved tokens when none are held and asks for the user. When the access token is refused, it
 * renews the pair and either saves it or deletes the saved session. The other coroutines hold the
 * account lock around fetch_account and then take the agent slot briefly through publish_account.
 * run_account_task releases the account lock before recording the install flag and before each
 * sleep, so sign-in and sign-out can run between checks.
 */
#include "app/account/account_check.hpp"

#include "app/account/saved_session.hpp"
#include "app/account/web_api.hpp"
#include "support/runtime.hpp"

namespace corvalin::account {

namespace {

// Converts a user to the control server's summary; no user gives no summary, so publishing none
// hands the server an empty one.
std::optional<server::AccountSummary> summary_of(const std::optional<User>& user) {
  if (!user) return std::nullopt;
  return server::AccountSummary{.display_name = user->name, .provider = user->provider};
}

// Records that "desktop_installed" was delivered: telemetry_install_reported set under the
// settings lock and saved (on the blocking pool; a failed save is left to a later one).
support::Task<void> record_install_reported(std::shared_ptr<desktop::AppState> state) {
  auto locking = state->agent.lock();
  auto slot = co_await std::move(locking);
  // Without a stored agent there are no settings to change, and the flag stays unset.
  if (!slot.agent()) co_return;
  // The settings save blocks, so it runs on the blocking pool with only the shared handle
  // captured; its result is discarded.
  auto saving = support::spawn_blocking([shared = slot->shared()] {
    (void)shared->save_settings([](config::Config& settings) { settings.telemetry_install_reported = true; });
  });
  (void)co_await std::move(saving);
}

}  // namespace

support::Task<Result<std::optional<User>, std::string>> fetch_account(AuthClient& client,
                                                                     std::shared_ptr<CredentialStore> store) {
  // A missing web API base is not an error here: the account is simply none.
  auto api = api_base_required(client);
  if (!api) co_return std::optional<User>();
  // Tokens are read from the store only when none are held, as on the first check after start; a
  // missing saved session means signed out.
  if (!client.tokens) {
    auto loading = load_saved_tokens(client, store);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return make_unexpected(std::move(loaded.error()));
    if (!*loaded) co_return std::optional<User>();
  }
  auto asking = request_me(*api, client.tokens->access_token);
  auto me = co_await std::move(asking);
  if (!me) co_return make_unexpected(std::move(me.error()));
  // A user means the access token still works; an empty reply falls through to renewal.
  if (*me) co_return std::move(*me);

  // The access token is no longer accepted: renew the pair.
  auto refreshing = request_refresh(*api, client.tokens->refresh_token);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return make_unexpected(std::move(refreshed.error()));
  if (!*refreshed) {
    // The session is over at the web API.
    auto deleting = delete_saved_session(client, store);
    // Deleting clears client.tokens, so the next check reads the store again and finds nothing.
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return make_unexpected(std::move(deleted.error()));
    co_return std::optional<User>();
  }
  Session session = std::move(**refreshed);
  // The new pair goes into the client before it is saved, so a failed save still leaves the
  // renewed tokens in use while the error is reported.
  client.tokens = session.tokens;
  auto saving = save_tokens(client, store, session.tokens);
  auto saved = co_await std::move(saving);
  if (!saved) co_return make_unexpected(std::move(saved.error()));
  // The refresh reply carries the user, so no second request for it is made.
  co_return std::optional<User>(std::move(session.user));
}

support::Task<void> publish_account(std::shared_ptr<desktop::AppState> state, std::optional<User> user) {
  auto locking = state->agent.lock();
  auto slot = co_await std::move(locking);
  // Only while an agent is stored; otherwise the outcome is dropped until a later check publishes
  // it.
  if (slot.agent()) slot->shared()->set_account_summary(summary_of(user));
}

support::Task<Result<void, std::string>> refresh_and_publish_account(std::shared_ptr<desktop::AppState> state,
                                                                    std::shared_ptr<const AccountEnvironment> env) {
  // The account lock is held through both the fetch and the publication, so a concurrent sign-in
  // or sign-out waits; the agent slot comes second, keeping the lock order.
  auto locking = state->account.lock();
  auto client = co_await std::move(locking);
  auto fetching = fetch_account(*client, env->store);
  auto account = co_await std::move(fetching);
  // On an error nothing is published, and the agent keeps the last account it was given.
  if (!account) co_return make_unexpected(std::move(account.error()));
  auto publishing = publish_account(state, std::move(*account));
  co_await std::move(publishing);
  co_return Result<void, std::string>{};
}

support::Task<Result<void, std::string>> sign_out(AuthClient& client, std::shared_ptr<CredentialStore> store) {
  // Dropping the pending sign-in makes a poll that takes the lock afterwards report cancellation.
  client.pending_login.reset();
  std::optional<std::string> refresh_token;
  // The refresh token is copied first because delete_saved_session clears client.tokens.
  if (client.tokens) refresh_token = client.tokens->refresh_token;
  auto deleting = delete_saved_session(client, std::move(store));
  auto deleted = co_await std::move(deleting);
  // A failed deletion returns before revocation; the tokens then stay in the client.
  if (!deleted) co_return make_unexpected(std::move(deleted.error()));
  if (refresh_token) {
    if (auto api = api_base_required(client)) {
      auto revoking = request_logout(std::move(*api), std::move(*refresh_token));
      // The revocation's outcome is not checked: the local session is already gone, so sign-out
      // succeeds either way.
      co_await std::move(revoking);
    }
  }
  co_return Result<void, std::string>{};
}

support::Task<Result<void, std::string>> logout(std::shared_ptr<desktop::AppState> state,
                                               std::shared_ptr<const AccountEnvironment> env) {
  state->login_generation.fetch_add(1);  // before the lock: a running exchange gives up
  auto locking = state->account.lock();
  auto client = co_await std::move(locking);
  auto signing_out = sign_out(*client, env->store);
  auto signed_out = co_await std::move(signing_out);
  if (!signed_out) co_return make_unexpected(std::move(signed_out.error()));
  // Published only after a successful sign-out; on failure the agent keeps the account it had.
  auto publishing = publish_account(state, std::nullopt);
  co_await std::move(publishing);
  co_return Result<void, std::string>{};
}

support::Task<void> run_account_task(std::shared_ptr<desktop::AppState> state, std::shared_ptr<const AccountEnvironment> env,
                                     telemetry::TelemetryContext context, bool install_reported) {
  // True only when "desktop_installed" was sent and delivered in this run; recorded after the
  // account lock is released.
  bool installed_delivered = false;
  {
    // The account lock spans the install event, the first check and "desktop_started", so the
    // startup event reports that check's outcome.
    auto locking = state->account.lock();
    auto client = co_await std::move(locking);
    if (!install_reported) {
      auto sending = telemetry::send_desktop_event(*client, context, "desktop_installed", std::nullopt, false);
      installed_delivered = co_await std::move(sending);
    }
    auto fetching = fetch_account(*client, env->store);
    auto account = co_await std::move(fetching);
    // Unknown when the check failed, Member with a user, Guest with none, including when no web
    // API base is configured.
    telemetry::MembershipStatus membership = telemetry::MembershipStatus::Unknown;
    if (account) {
      membership = *account ? telemetry::MembershipStatus::Member : telemetry::MembershipStatus::Guest;
      auto publishing = publish_account(state, std::move(*account));
      co_await std::move(publishing);
    }
    auto starting = telemetry::send_desktop_event(*client, context, "desktop_started", membership, false);
    (void)co_await std::move(starting);
  }
  if (installed_delivered) {
    auto recording = record_install_reported(state);
    co_await std::move(recording);
  }
  // Each sleep starts after the previous check ended; check errors are ignored and retried after
  // the next period.
  while (true) {
    auto waiting = support::sleep_for(env->account_check_period);
    co_await std::move(waiting);
    auto checking = refresh_and_publish_account(state, env);
    (void)co_await std::move(checking);
  }
}

}  // namespace corvalin::account

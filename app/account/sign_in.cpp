/*
 * Runs the browser sign-in. begin_login asks the web API for a provider's sign-in address, checks
 * its host, records a pending login with a fresh random state and opens the browser. poll_login is
 * called repeatedly to exchange that state for a session; once the browser flow finishes, it saves
 * the tokens and publishes the user. All three coroutines take the account lock. login_generation
 * is bumped by begin_login, cancel_login and logout, and lets a poll detect, before and after the
 * exchange, that it was superseded.
 */
#include "app/account/sign_in.hpp"

#include "app/account/account_check.hpp"
#include "app/account/saved_session.hpp"
#include "app/account/web_api.hpp"
#include "app/web_url.hpp"
#include "support/ids.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

namespace corvalin::account {

namespace {

constexpr std::string_view cancelled_text = "Sign-in cancelled.";

// The same state goes to the start request and later to the exchange, tying the browser flow to
// this client.
std::string new_login_state() { return support::base64url_encode(support::random_bytes(32)); }

// Only ASCII letters change; other bytes pass through, so non-ASCII hosts compare byte for byte.
std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// Opens the address with the system's opener on the blocking pool.
support::Task<bool> open_in_browser(std::shared_ptr<shell::UrlOpener> opener, std::string url) {
  // No opener counts as a failed open.
  if (!opener) co_return false;
  auto opening = support::spawn_blocking([opener = std::move(opener), url = std::move(url)] {
    return opener->open_url(url).has_value();
  });
  auto opened = co_await std::move(opening);
  // False both when the job did not end and when the opener reported an error.
  co_return opened && *opened;
}

// The context for "desktop_login" from the running agent; nothing while it is not stored.
support::Task<std::optional<telemetry::TelemetryContext>> login_context(std::shared_ptr<desktop::AppState> state,
                                                                      std::shared_ptr<const AccountEnvironment> env) {
  auto locking = state->agent.lock();
  auto slot = co_await std::move(locking);
  // Without an agent there is no context, and the login event is skipped.
  if (!slot.agent()) co_return std::nullopt;
  co_return telemetry::context_of_agent(*slot, env->app_version, env->facts);
}

}  // namespace

// Accepts only an https address on the provider's configured host with no user name or password,
// and returns the parsed address re-serialised so the address opened is the one checked; an http
// address or another host gives nothing.
std::optional<std::string> sign_in_address(std::string_view url, Provider provider, const SignInHosts& hosts) {
  const auto parsed = desktop::parse_http_url(url);
  // The configured host is lower-cased to match the parsed host, so "Accounts.Example" still
  // matches "accounts.example".
  if (!parsed || parsed->scheme != "https" || parsed->host != lower_ascii(hosts.of(provider)) || parsed->has_username ||
      parsed->has_password)
    return std::nullopt;
  return parsed->serialise();
}

support::Task<Result<void, std::string>> begin_login(std::shared_ptr<desktop::AppState> state,
                                                    std::shared_ptr<const AccountEnvironment> env, Provider provider) {
  auto locking = state->account.lock();
  auto client = co_await std::move(locking);
  state->login_generation.fetch_add(1);  // after the lock: a poll holding it finishes normally
  // An earlier pending sign-in is dropped first, so a failure below leaves none waiting.
  client->pending_login.reset();
  std::string login_state = new_login_state();
  auto api = api_base_required(*client);
  if (!api) co_return make_unexpected(std::move(api.error()));
  auto starting = request_start(std::move(*api), provider, login_state);
  auto url = co_await std::move(starting);
  if (!url) co_return make_unexpected(std::move(url.error()));
  auto address = sign_in_address(*url, provider, env->hosts);
  if (!address) co_return make_unexpected(std::string("Invalid sign-in address."));
  // Recorded before the browser opens; its start time is what poll_login measures the lifetime
  // from.
  client->pending_login = PendingLogin{.state = std::move(login_state), .started_at = env->now()};
  auto opening = open_in_browser(env->opener, std::move(*address));
  if (!co_await std::move(opening)) {
    // A browser that did not open leaves nothing to poll for.
    client->pending_login.reset();
    co_return make_unexpected(std::string("Couldn't open your browser. Please try again."));
  }
  co_return Result<void, std::string>{};
}

support::Task<Result<bool, std::string>> poll_login(std::shared_ptr<desktop::AppState> state,
                                                   std::shared_ptr<const AccountEnvironment> env) {
  // Read before waiting for the lock: a begin, cancel or logout that bumps the generation
  // meanwhile makes this poll report cancellation.
  const std::uint64_t generation = state->login_generation.load();
  auto locking = state->account.lock();
  auto client = co_await std::move(locking);
  if (state->login_generation.load() != generation || !client->pending_login)
    co_return make_unexpected(std::string(cancelled_text));
  // With the 600-second default lifetime, a poll 601 seconds after begin_login ends the sign-in.
  if (env->now() - client->pending_login->started_at > env->login_lifetime) {
    client->pending_login.reset();
    co_return make_unexpected(std::string("Sign-in expired. Please try again."));
  }
  auto api = api_base_required(*client);
  if (!api) co_return make_unexpected(std::move(api.error()));

  auto exchanging = request_exchange(*api, client->pending_login->state);
  auto exchanged = co_await std::move(exchanging);
  if (!exchanged) {
    // No reply keeps the sign-in waiting; any other failure ends it.
    if (!exchanged.error().no_reply) client->pending_login.reset();
    co_return make_unexpected(std::move(exchanged.error().text));
  }
  if (!*exchanged) co_return false;  // 202: not finished in the browser yet
  // Cleared before saving, so a failed save ends the sign-in instead of exchanging again.
  client->pending_login.reset();
  Session session = std::move(**exchanged);

  auto saving = save_tokens(*client, env->store, session.tokens);
  if (auto saved = co_await std::move(saving); !saved) co_return make_unexpected(std::move(saved.error()));
  // The client takes the tokens only after they are saved; a failed save leaves its previous
  // tokens.
  client->tokens = session.tokens;

  // logout and cancel_login bump the generation before waiting for the lock, so their request
  // shows here even while they wait.
  if (state->login_generation.load() != generation) {
    // Cancelled or signed out while the exchange ran: undo the session just saved.
    auto signing_out = sign_out(*client, env->store);
    auto signed_out = co_await std::move(signing_out);
    if (!signed_out) co_return make_unexpected(std::move(signed_out.error()));
    co_return make_unexpected(std::string(cancelled_text));
  }

  auto building = login_context(state, env);
  // The login event runs under the account lock with the agent's context; its outcome is ignored.
  if (auto context = co_await std::move(building)) {
    auto sending = telemetry::send_desktop_event(*client, std::move(*context), "desktop_login", std::nullopt, true);
    (void)co_await std::move(sending);
  }
  // Publication takes the agent slot while the account lock is held, in the usual lock order.
  auto publishing = publish_account(state, std::move(session.user));
  co_await std::move(publishing);
  co_return true;
}

support::Task<void> cancel_login(std::shared_ptr<desktop::AppState> state) {
  state->login_generation.fetch_add(1);  // before the lock: a running exchange gives up
  auto locking = state->account.lock();
  auto client = co_await std::move(locking);
  // A poll that takes the lock after this finds no pending login and reports cancellation, even if
  // it read the generation after the bump.
  client->pending_login.reset();
}

}  // namespace corvalin::account

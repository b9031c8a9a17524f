#pragma once

// The account client of the web API and the records it exchanges with it. AuthClient lives in
// AppState behind the account lock for the whole process; every account operation and every
// single telemetry event runs with that lock held. Nothing of it (tokens, bodies, headers) is
// ever logged.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/http_client.hpp"
#include "core/server/account_summary.hpp"

namespace corvalin::account {

using server::Provider;

// The signed-in account's token pair ("accessToken", "refreshToken"): opaque to the program, and
// never logged or shown. The only account data kept in the credential store.
struct Tokens {
  std::string access_token;
  std::string refresh_token;

  bool operator==(const Tokens&) const = default;
};

// The signed-in user ("name", "provider").
struct User {
  std::string name;
  Provider provider = Provider::Google;

  bool operator==(const User&) const = default;
};

// The web API's sign-in and refresh reply: "user" beside the two token keys.
struct Session {
  User user;
  Tokens tokens;
};

// The reply of "/auth/start": where the user signs in with the provider.
struct Start {
  std::string url;
};

// A sign-in waiting in the browser.
struct PendingLogin {
  std::string state;  // URL-safe base64 of 32 random bytes, without padding (43 characters)
  std::chrono::steady_clock::time_point started_at;
};

// The account client of the web API; touched only under the account lock.
struct AuthClient {
  std::optional<std::string> api_base_url;  // none: no usable web API is configured
  std::optional<Tokens> tokens;
  std::optional<PendingLogin> pending_login;
  std::shared_ptr<const desktop::HttpClient> http_client;  // shared with the single telemetry events
};

}  // namespace corvalin::account

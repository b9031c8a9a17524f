#pragma once

// The account endpoints of the web API, each with its exact status handling and texts. Each
// request is given what it needs of AuthClient by value (WebApi) so that nothing refers into the
// client across a wait; the caller holds the account lock throughout.

#include <optional>
#include <string>
#include <string_view>

#include "app/account/auth_client.hpp"
#include "support/result.hpp"
#include "support/task.hpp"

namespace corvalin::account {

inline constexpr std::string_view not_configured_text =
    "Sign-in is not configured for this build yet. You can continue as a guest.";
// Said when "/me" cannot be had (no reply, or a status other than 2xx and 401).
inline constexpr std::string_view account_refresh_failed_text = "Couldn't refresh your account. Please try again.";

// The web API of an AuthClient that has a base address.
struct WebApi {
  std::string base;  // no trailing "/"
  std::shared_ptr<const desktop::HttpClient> http;
};

// The client's web API, or not_configured_text.
[[nodiscard]] Result<WebApi, std::string> api_base_required(const AuthClient& client);

// Reading replies (the whole body as one JSON value, only white space after it; unknown keys
// ignored, a key given twice or a missing one is an error). A token holding a carriage return, a
// line feed or a NUL makes a Session or a saved Tokens value unreadable: it could not be sent.
[[nodiscard]] std::optional<User> parse_user(std::string_view body);
[[nodiscard]] std::optional<Session> parse_session(std::string_view body);
[[nodiscard]] std::optional<Start> parse_start(std::string_view body);
[[nodiscard]] std::optional<Tokens> parse_saved_tokens(std::string_view text);
// {"accessToken":"…","refreshToken":"…"}, compact; nothing when the text cannot be made.
[[nodiscard]] std::optional<std::string> saved_tokens_json(const Tokens& tokens);

// "/auth/start": the sign-in address (not yet checked), or the Part's error texts.
support::Task<Result<std::string, std::string>> request_start(WebApi api, Provider provider, std::string state);

// "/auth/exchange": the session, nothing while the user has not finished (202), or an error.
struct ExchangeFailure {
  bool no_reply;  // the sign-in may still be collected later
  std::string text;
};
support::Task<Result<std::optional<Session>, ExchangeFailure>> request_exchange(WebApi api, std::string state);

// "/me" with the access token: the account, nothing when the token is no longer accepted (401),
// or an error.
support::Task<Result<std::optional<User>, std::string>> request_me(WebApi api, std::string access_token);

// "/auth/refresh": the new session, nothing when the session is gone (401), or an error.
support::Task<Result<std::optional<Session>, std::string>> request_refresh(WebApi api, std::string refresh_token);

// "/auth/logout": whatever happens is ignored.
support::Task<void> request_logout(WebApi api, std::string refresh_token);

}  // namespace corvalin::account

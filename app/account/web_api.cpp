/*
 * Describes the account types as JSON records, then builds each endpoint request and turns its
 * reply into a result. Each request_* function builds a POST with post(), or a GET for "/me",
 * sends it through api.http and awaits it. It then checks, in order: no reply, one
 * endpoint-specific status, any 4xx or 5xx, and finally decoding. Replies that carry a session go
 * through decode_session, which also rejects tokens that cannot sit in a header. The parse_*
 * helpers apply the same decoding to text that does not come from a request.
 */
#include "app/account/web_api.hpp"

#include <nlohmann/json.hpp>

#include "support/json_record.hpp"

namespace corvalin::server {

// Only "google" and "apple" read or write as a Provider; any other string fails the read.
constexpr auto json_enum(support::json::Of<Provider>) {
  return support::json::enumeration<Provider>("enum Provider", {{"google", Provider::Google}, {"apple", Provider::Apple}});
}

}  // namespace corvalin::server

namespace corvalin::account {

namespace json = support::json;
using desktop::HttpRequest;
using desktop::HttpResponse;

constexpr auto json_record(json::Of<User>) {
  return json::record<User>("struct User", json::field("name", &User::name), json::field("provider", &User::provider));
}

constexpr auto json_record(json::Of<Tokens>) {
  return json::record<Tokens>("struct Tokens", json::field("accessToken", &Tokens::access_token),
                              json::field("refreshToken", &Tokens::refresh_token));
}

constexpr auto json_record(json::Of<Start>) { return json::record<Start>("struct Start", json::field("url", &Start::url)); }

namespace {

// The session as it travels: the user beside the two token keys.
struct SessionWire {
  User user;
  std::string access_token;
  std::string refresh_token;
};

// The wire keys are "user", "accessToken" and "refreshToken", with the user nested as its own
// record.
constexpr auto json_record(json::Of<SessionWire>) {
  return json::record<SessionWire>("struct Session", json::field("user", &SessionWire::user),
                                   json::field("accessToken", &SessionWire::access_token),
                                   json::field("refreshToken", &SessionWire::refresh_token));
}

template <class T>
std::optional<T> parse(std::string_view body) {
  auto value = json::read<T>(body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Inclusive on both ends: 400 and 599 are failures, 399 and 600 are not. A 3xx therefore falls
// through to decoding in the callers that use this.
bool is_failure_status(long status) { return status >= 400 && status <= 599; }

// A POST with a compact JSON body whose keys come out in ascending order.
HttpRequest post(const WebApi& api, std::string_view path, const nlohmann::json& body) {
  return HttpRequest{.method = "POST",
                     .url = api.base + std::string(path),
                     .headers = {{"content-type", "application/json"}},
                     .body = body.dump()};
}

// The reply's body when it could be read whole.
std::optional<std::string_view> body_of(const HttpResponse& response) {
  // A body cut short at the size limit is never handed to the parser.
  if (response.body_too_large) return std::nullopt;
  return std::string_view(response.body);
}

template <class T>
std::optional<T> decode(const HttpResponse& response) {
  const auto body = body_of(response);
  return body ? parse<T>(*body) : std::nullopt;
}

// The access token goes into the bearer header: a token that does not fit in a header would end
// it and add headers of the sender's choosing. Neither token is opaque to that extent; a pair
// holding one is no pair (refused before anything is saved or sent).
std::optional<Tokens> usable(Tokens tokens) {
  // Either token failing the check rejects the whole pair.
  if (!desktop::fits_in_a_header(tokens.access_token) || !desktop::fits_in_a_header(tokens.refresh_token))
    return std::nullopt;
  return tokens;
}

std::optional<Session> decode_session(const HttpResponse& response) {
  auto wire = decode<SessionWire>(response);
  if (!wire) return std::nullopt;
  auto tokens = usable({.access_token = std::move(wire->access_token), .refresh_token = std::move(wire->refresh_token)});
  if (!tokens) return std::nullopt;
  return Session{.user = std::move(wire->user), .tokens = std::move(*tokens)};
}

support::Task<Result<HttpResponse, desktop::HttpError>> send(const WebApi& api, HttpRequest request) {
  return api.http->send(std::move(request));
}

}  // namespace

// With no base URL configured, the result is the fixed not-configured text. Otherwise the base and
// the HTTP client are copied into a WebApi by value.
Result<WebApi, std::string> api_base_required(const AuthClient& client) {
  if (!client.api_base_url) return make_unexpected(std::string(not_configured_text));
  return WebApi{*client.api_base_url, client.http_client};
}

std::optional<User> parse_user(std::string_view body) { return parse<User>(body); }

std::optional<Session> parse_session(std::string_view body) {
  // Wraps the text in a 200 response so it goes through the same decoding and token check as a
  // live reply.
  HttpResponse response{.status = 200, .body = std::string(body)};
  return decode_session(response);
}

std::optional<Start> parse_start(std::string_view body) { return parse<Start>(body); }

std::optional<Tokens> parse_saved_tokens(std::string_view text) {
  auto tokens = parse<Tokens>(text);
  if (!tokens) return std::nullopt;
  return usable(std::move(*tokens));
}

std::optional<std::string> saved_tokens_json(const Tokens& tokens) {
  // ordered_json keeps insertion order, so accessToken always comes before refreshToken.
  nlohmann::ordered_json value{{"accessToken", tokens.access_token}, {"refreshToken", tokens.refresh_token}};
  try {
    // dump() throws on strings that are not valid UTF-8; that becomes nullopt instead of an
    // exception.
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // not UTF-8
  }
}

support::Task<Result<std::string, std::string>> request_start(WebApi api, Provider provider, std::string state) {
  const nlohmann::json body{{"provider", server::provider_name(provider)}, {"state", std::move(state)}};
  auto sending = send(api, post(api, "/auth/start", body));
  auto reply = co_await std::move(sending);
  if (!reply) co_return make_unexpected(std::string("Couldn't reach the sign-in service."));
  // 503 is tested before the general 4xx/5xx range; otherwise it would get the generic "Couldn't
  // start sign-in." text.
  if (reply->status == 503)
    co_return make_unexpected(std::string("This sign-in provider is not configured yet. You can continue as a guest."));
  if (is_failure_status(reply->status)) co_return make_unexpected(std::string("Couldn't start sign-in."));
  auto start = decode<Start>(*reply);
  if (!start) co_return make_unexpected(std::string("Invalid sign-in response."));
  co_return std::move(start->url);
}

support::Task<Result<std::optional<Session>, ExchangeFailure>> request_exchange(WebApi api, std::string state) {
  const nlohmann::json body{{"state", std::move(state)}};
  auto sending = send(api, post(api, "/auth/exchange", body));
  auto reply = co_await std::move(sending);
  // no_reply is true only here, when no response arrived at all; every failure with a status sets
  // it false.
  if (!reply) co_return make_unexpected(ExchangeFailure{true, "Couldn't reach the sign-in service. Please try again."});
  // 202 means the user has not finished yet. It is an empty optional rather than an error, and it
  // is tested before decoding, since a 202 body is no session.
  if (reply->status == 202) co_return std::optional<Session>();
  if (is_failure_status(reply->status))
    co_return make_unexpected(ExchangeFailure{false, "Sign-in expired or was cancelled. Please try again."});
  auto session = decode_session(*reply);
  if (!session) co_return make_unexpected(ExchangeFailure{false, "Invalid sign-in response."});
  co_return std::move(session);
}

support::Task<Result<std::optional<User>, std::string>> request_me(WebApi api, std::string access_token) {
  HttpRequest request{.method = "GET", .url = api.base + "/me", .headers = {{"authorization", "Bearer " + access_token}}};
  auto sending = send(api, std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return make_unexpected(std::string(account_refresh_failed_text));
  // 401 means the token is no longer accepted and yields an empty optional, not an error.
  if (reply->status == 401) co_return std::optional<User>();
  // Unlike the other endpoints, only 2xx counts as success here: a 304 is an error for "/me",
  // while on "/auth/refresh" it would go on to decoding.
  if (reply->status < 200 || reply->status > 299) co_return make_unexpected(std::string(account_refresh_failed_text));
  auto user = decode<User>(*reply);
  if (!user) co_return make_unexpected(std::string("Invalid account response."));
  co_return std::move(user);
}

support::Task<Result<std::optional<Session>, std::string>> request_refresh(WebApi api, std::string refresh_token) {
  const nlohmann::json body{{"refreshToken", std::move(refresh_token)}};
  auto sending = send(api, post(api, "/auth/refresh", body));
  auto reply = co_await std::move(sending);
  if (!reply) co_return make_unexpected(std::string("Couldn't refresh the session. Please try again."));
  // 401 means the session is gone; this is an empty optional, not an error.
  if (reply->status == 401) co_return std::optional<Session>();
  if (is_failure_status(reply->status)) co_return make_unexpected(std::string("Couldn't refresh the session."));
  auto session = decode_session(*reply);
  if (!session) co_return make_unexpected(std::string("Invalid session response."));
  co_return std::move(session);
}

// The reply, or the lack of one, is awaited and dropped, so logout never reports a failure.
support::Task<void> request_logout(WebApi api, std::string refresh_token) {
  const nlohmann::json body{{"refreshToken", std::move(refresh_token)}};
  auto sending = send(api, post(api, "/auth/logout", body));
  (void)co_await std::move(sending);
}

}  // namespace corvalin::account

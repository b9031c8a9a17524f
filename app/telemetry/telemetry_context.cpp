/*
 * Builds the telemetry context and posts single desktop events. build_telemetry_context asks the
 * SystemFacts callbacks for the OS version and the language, then normalises them: one to three
 * dot-separated numbers are padded to three, and a missing or unusable language becomes "und".
 * telemetry_context_json turns the context into the five-key body. send_desktop_event adds the
 * event name, and the membership when there is one, then posts it. It reports true only on a 2xx
 * reply and gives up early, sending nothing, when there is no base URL or a required token is
 * missing.
 */
#include "app/telemetry/telemetry_context.hpp"

#include <charconv>

#include "support/text.hpp"

namespace corvalin::telemetry {

namespace {

// One to three dot-separated unsigned decimal numbers.
std::optional<std::string> three_numbers(std::string_view text) {
  // Missing parts default to "0", which is how "14.5" becomes "14.5.0".
  std::string parts[3] = {"0", "0", "0"};
  std::size_t count = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = text.find('.', at);
    // With no further dot, the part runs to the end of the text.
    const std::string_view part = text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (count == 3 || part.empty()) return std::nullopt;
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
    // from_chars has to consume the whole part, so "5a", "-1" and "+1" fail, as does a number
    // beyond uint64.
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    // Reprinting the parsed number drops leading zeros: "014.05" becomes "14.5.0".
    parts[count++] = std::to_string(number);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts[0] + "." + parts[1] + "." + parts[2];
}

}  // namespace

std::string_view membership_status_name(MembershipStatus status) {
  switch (status) {
    case MembershipStatus::Member:
      return "member";
    case MembershipStatus::Guest:
      return "guest";
    case MembershipStatus::Unknown:
      break;
  }
  return "unknown";
}

std::string os_version_text(const std::optional<std::string>& product_version) {
  if (!product_version || product_version->empty()) return "Unknown";
  if (auto formatted = three_numbers(*product_version)) return *formatted;
  // Text that is not one to three numbers, such as "12-beta", is kept as it is.
  return *product_version;
}

std::string language_text(const std::optional<std::string>& first_language) {
  // Invalid UTF-8 and whitespace-only text are both treated like a missing language.
  if (!first_language || !support::is_valid_utf8(*first_language) || support::trim(*first_language).empty()) return "und";
  return *first_language;
}

TelemetryContext build_telemetry_context(std::string installation_id, std::string app_version, const SystemFacts& facts) {
  return TelemetryContext{.installation_id = std::move(installation_id),
                          .app_version = std::move(app_version),
                          .desktop_os = "macos",
                          .desktop_os_version = os_version_text(facts.os_product_version ? facts.os_product_version() : std::nullopt),
                          .language = language_text(facts.first_preferred_language ? facts.first_preferred_language() : std::nullopt)};
}

nlohmann::json telemetry_context_json(const TelemetryContext& context) {
  return {{"installation_id", context.installation_id},
          {"app_version", context.app_version},
          {"desktop_os", context.desktop_os},
          {"desktop_os_version", context.desktop_os_version},
          {"language", context.language}};
}

TelemetryContext context_of_agent(agent::Agent& agent, std::string app_version, const SystemFacts& facts) {
  auto settings = agent.shared()->config.lock();
  return build_telemetry_context(settings->telemetry_installation_id, std::move(app_version), facts);
}

support::Task<bool> send_desktop_event(account::AuthClient& client, TelemetryContext context, std::string event,
                                       std::optional<MembershipStatus> membership, bool requires_token) {
  // With no API base URL nothing is sent, and the event reports undelivered.
  if (!client.api_base_url) co_return false;
  nlohmann::json body = telemetry_context_json(context);
  body["event"] = std::move(event);
  // The membership is written by name ("member", "guest", "unknown") only when one is given.
  if (membership) body["membership_status"] = membership_status_name(*membership);
  desktop::HttpRequest request{.method = "POST",
                               .url = *client.api_base_url + "/telemetry/events",
                               .headers = {{"content-type", "application/json"}},
                               .body = body.dump(),
                               .timeout = desktop_event_timeout};
  if (requires_token) {
    // When a token is required but the client holds none, nothing is sent at all.
    if (!client.tokens) co_return false;
    request.headers.emplace_back("authorization", "Bearer " + client.tokens->access_token);
  }
  auto sending = client.http_client->send(std::move(request));
  auto reply = co_await std::move(sending);
  // A transport failure and a non-2xx status both give false; 204 counts as delivered and 300 does
  // not.
  co_return reply && reply->status >= 200 && reply->status <= 299;
}

support::Task<bool> send_desktop_stopped(account::AuthClient& client, TelemetryContext context) {
  // The stop event goes out without a token or a membership.
  return send_desktop_event(client, std::move(context), "desktop_stopped", std::nullopt, false);
}

}  // namespace corvalin::telemetry

#pragma once

// The telemetry context (the five properties every telemetry request carries) and the single
// desktop events: "desktop_installed", "desktop_started", "desktop_login", "desktop_stopped".
// Best effort throughout: nothing is retried, logged or shown; a sender only learns whether its
// event was delivered (a 2xx answer).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/account/auth_client.hpp"
#include "core/agent/agent.hpp"
#include "support/task.hpp"

namespace corvalin::telemetry {

struct TelemetryContext {
  std::string installation_id;
  std::string app_version;
  std::string desktop_os;  // always "macos"
  std::string desktop_os_version;
  std::string language;

  bool operator==(const TelemetryContext&) const = default;
};

// The sign-in state sent with "desktop_started".
enum class MembershipStatus { Member, Guest, Unknown };
std::string_view membership_status_name(MembershipStatus status);

// What the context reads of the system at every build: the operating system's product version
// and the user's first preferred language, each nothing when it cannot be had.
struct SystemFacts {
  std::function<std::optional<std::string>()> os_product_version;
  std::function<std::optional<std::string>()> first_preferred_language;
};

// The running system's facts (on Linux: VERSION_ID of os-release; the first of LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG as a language tag).
SystemFacts system_facts();

// "14.5" -> "14.5.0": one to three dot-separated unsigned numbers become three; any other
// non-empty text is kept; nothing gives "Unknown".
std::string os_version_text(const std::optional<std::string>& product_version);
// The first preferred language unchanged, or "und" when there is none, it is not UTF-8, or it is
// empty or white space only.
std::string language_text(const std::optional<std::string>& first_language);

TelemetryContext build_telemetry_context(std::string installation_id, std::string app_version, const SystemFacts& facts);

// The five keys, every value a string (a map: its keys come out in ascending order).
nlohmann::json telemetry_context_json(const TelemetryContext& context);

// The context from the running agent's installation id; the caller holds the agent slot.
TelemetryContext context_of_agent(agent::Agent& agent, std::string app_version, const SystemFacts& facts);

inline constexpr std::chrono::milliseconds desktop_event_timeout{3000};

// Posts one desktop event to "/telemetry/events" (3 s limit); true exactly on a 2xx answer. The
// caller holds the account lock for the whole call. With `requires_token` the access token goes
// as bearer, and nothing is sent without one.
support::Task<bool> send_desktop_event(account::AuthClient& client, TelemetryContext context, std::string event,
                                       std::optional<MembershipStatus> membership, bool requires_token);

// "desktop_stopped", sent by the exit.
support::Task<bool> send_desktop_stopped(account::AuthClient& client, TelemetryContext context);

}  // namespace corvalin::telemetry

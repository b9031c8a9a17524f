#pragma once

// The telemetry uploader: one task that gathers the control server's analytics events into
// batches of at most 20 and posts each batch with the telemetry context to "/telemetry/events",
// at once when the 20th arrives, else at the next 2 s tick. Best effort: a batch is sent once; a
// failed one is dropped with whatever waits in the channel at that moment. It takes no lock of
// the desktop and logs nothing.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http_client.hpp"
#include "app/telemetry/telemetry_context.hpp"
#include "core/server/analytics_event.hpp"
#include "support/channel.hpp"
#include "support/task.hpp"

namespace corvalin::telemetry {

struct UploaderSettings {
  std::chrono::steady_clock::duration tick = std::chrono::seconds(2);
  std::size_t batch_size = 20;
  desktop::HttpSettings http = desktop::telemetry_http_settings;  // 3 s in all, 2 s to connect
};

// Adds the five phone keys of an event to its object.
void write_mobile_identity(nlohmann::json& object, const server::MobileIdentity& mobile);
// One event's object (keys in ascending order).
nlohmann::json analytics_event_json(const server::AnalyticsEvent& event);
// The batch's compact body: the context's five keys and "events".
std::string batch_body(const TelemetryContext& context, const std::vector<server::AnalyticsEvent>& batch);

// Runs until the channel closes (or at once when its HTTP client cannot be built).
support::Task<void> run_telemetry_task(std::string api_base, TelemetryContext context,
                                       support::BroadcastReceiver<server::AnalyticsEvent> events,
                                       UploaderSettings settings = {});

}  // namespace corvalin::telemetry

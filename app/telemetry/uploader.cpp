/*
 * Turns analytics events from a broadcast channel into JSON batches posted to the API's telemetry
 * endpoint. run_telemetry_task waits for whichever comes first, the next event or the next tick. A
 * batch goes out once it reaches batch_size, or when a tick finds it non-empty. Each post is
 * awaited before the loop resumes, so at most one request is in flight. batch_body wraps the
 * events, each written by analytics_event_json, in the context's five keys. A failed post discards
 * its batch and drains whatever queued meanwhile; when the channel closes the task ends, dropping
 * any unsent events.
 */
#include "app/telemetry/uploader.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "support/runtime.hpp"

namespace corvalin::telemetry {

namespace {

using server::AnalyticsEvent;
using Clock = std::chrono::steady_clock;

// By the action's position; anything beyond the table is "play".
std::string_view command_text(server::CommandAction action) {
  // Indexed by the enum's underlying value, so the order here must match CommandAction's
  // declaration order.
  static constexpr std::array<std::string_view, 12> names = {"play",        "pause",      "stop",       "toggle",
                                                             "next",        "previous",   "seek",       "skip",
                                                             "set_shuffle", "set_repeat", "set_volume", "set_mute"};
  const auto position = static_cast<std::size_t>(action);
  // Out-of-range values fall back to "play" rather than reading past the table.
  return position < names.size() ? names[position] : names[0];
}

// Posts the batch; true on a 2xx answer.
support::Task<bool> flush(const desktop::HttpClient& http, const std::string& url, const TelemetryContext& context,
                          const std::vector<AnalyticsEvent>& batch) {
  desktop::HttpRequest request{.method = "POST",
                               .url = url,
                               .headers = {{"content-type", "application/json"}},
                               .body = batch_body(context, batch)};
  auto sending = http.send(std::move(request));
  auto reply = co_await std::move(sending);
  // A failed send or a status outside 200–299 counts as undelivered, and run_telemetry_task then
  // drains the queue.
  co_return reply && reply->status >= 200 && reply->status <= 299;
}

// Takes and drops every event already waiting; false when the channel turned out closed.
bool drain(support::BroadcastReceiver<AnalyticsEvent>& events) {
  while (true) {
    auto taken = events.try_recv();
    if (taken) continue;
    // A lagged receiver has already lost events to overwriting, and that is no reason to stop
    // draining.
    if (taken.error().kind == support::BroadcastError::Kind::Lagged) continue;
    // The loop stops on the first error that is neither success nor lag: Closed ends the task, and
    // any other error (an empty channel) reports true.
    return taken.error().kind != support::BroadcastError::Kind::Closed;
  }
}

}  // namespace

void write_mobile_identity(nlohmann::json& object, const server::MobileIdentity& mobile) {
  object["mobile_app_version"] = mobile.mobile_app_version;
  object["mobile_id"] = mobile.mobile_id;
  object["mobile_model"] = mobile.mobile_model;
  object["mobile_os_version"] = mobile.mobile_os_version;
  // Every platform other than Ios is written as "android".
  object["mobile_platform"] = mobile.mobile_platform == config::DevicePlatform::Ios ? "ios" : "android";
}

nlohmann::json analytics_event_json(const AnalyticsEvent& event) {
  nlohmann::json object = nlohmann::json::object();
  object["event_id"] = event.event_id;
  object["occurred_at"] = event.occurred_at;
  write_mobile_identity(object, event.identity);
  if (const auto* connected = std::get_if<AnalyticsEvent::MobileConnected>(&event.kind)) {
    object["event"] = "mobile_connected";
    object["new_pairing"] = connected->new_pairing;
  } else {
    // Any kind other than MobileConnected is read as ControlSucceeded.
    const auto& control = std::get<AnalyticsEvent::ControlSucceeded>(event.kind);
    object["event"] = "control_succeeded";
    object["command"] = command_text(control.command);
    // The delta_ms key is left out entirely when the event has no delta.
    if (control.delta_ms) object["delta_ms"] = *control.delta_ms;
    object["player"] = control.player;
    object["player_host"] = control.player_host;
    object["result"] = control.result;
  }
  return object;
}

std::string batch_body(const TelemetryContext& context, const std::vector<AnalyticsEvent>& batch) {
  nlohmann::json body = telemetry_context_json(context);
  nlohmann::json events = nlohmann::json::array();
  for (const auto& event : batch) events.push_back(analytics_event_json(event));
  body["events"] = std::move(events);
  // Phone texts are cut by the server on character boundaries; should one still not be UTF-8,
  // it is replaced rather than the batch lost.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

support::Task<void> run_telemetry_task(std::string api_base, TelemetryContext context,
                                       support::BroadcastReceiver<AnalyticsEvent> events, UploaderSettings settings) {
  auto created = desktop::HttpClient::create(settings.http);
  if (!created) co_return;
  const std::shared_ptr<desktop::HttpClient> http = std::move(*created);
  const std::string url = api_base + "/telemetry/events";
  std::vector<AnalyticsEvent> batch;
  batch.reserve(settings.batch_size);
  // next_tick starts at now, so the first wait is zero and the first pass may flush whatever
  // events are already there.
  Clock::time_point next_tick = Clock::now();  // the first tick completes at once

  while (true) {
    // A tick already overdue waits zero instead of a negative duration.
    const auto wait = std::max(next_tick - Clock::now(), Clock::duration::zero());
    auto waiting = support::select(events.recv(), support::sleep_for(wait));
    // Either result, or both, may be set, and each is handled below.
    auto [received, ticked] = co_await std::move(waiting);
    bool flush_now = false;
    if (received) {
      if (*received) {
        batch.push_back(std::move(**received));
        flush_now = batch.size() >= settings.batch_size;
      } else if (received->error().kind == support::BroadcastError::Kind::Closed) {
        co_return;  // what is in the batch is dropped
      }
    }
    if (ticked) {
      // Ticks missed while busy are not made up: one late tick, then the rhythm goes on from it.
      const auto now = Clock::now();
      // With a 1 s tick due at 10 s: firing at 10.2 s schedules 11 s, keeping the rhythm. Firing
      // at 12.5 s is a full tick late, so the next one is set for 13.5 s.
      next_tick = (now - next_tick >= settings.tick ? now : next_tick) + settings.tick;
      // A tick with an empty batch sends nothing.
      flush_now = flush_now || !batch.empty();
    }
    if (flush_now) {
      auto flushing = flush(*http, url, context, batch);
      const bool delivered = co_await std::move(flushing);
      // The batch is cleared whether or not it was delivered: failed events are never retried.
      batch.clear();
      // After a failure, events that queued during the request are discarded too, so the next
      // batch holds only events that arrive later.
      if (!delivered && !drain(events)) co_return;  // the channel closed while draining
    }
  }
}

}  // namespace corvalin::telemetry

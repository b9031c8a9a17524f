/*
 * Handles each text frame of a phone connection. handle_client_message parses the frame, answers a
 * parse failure with bad_message and a command-type message from a connection not yet logged in
 * with AuthRequired, and otherwise hands the parsed variant to the matching on_message overload.
 * Hello logs a phone in by checking its token, registering the connection and recording the login
 * on its config entry. PairRequest queues a pairing. Command and PlaySession run blocking media or
 * volume work under the shared playback_lock and reply after releasing it. Every reply goes
 * through the connection's MessageSink.
 */
#include "core/server/message_handler.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/media/source.hpp"
#include "core/server/analytics.hpp"
#include "core/server/error_code.hpp"
#include "core/server/limits.hpp"
#include "core/server/log_target.hpp"
#include "core/server/pairing.hpp"
#include "core/server/pairing_queue.hpp"
#include "core/server/snapshot.hpp"
#include "core/server/transition.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

namespace corvalin::server {

namespace {

using Clock = std::chrono::steady_clock;

// What one frame's handling works with; the connection task keeps the record and sink alive.
struct Handling {
  std::shared_ptr<ServerShared> shared;
  // The raw pointers stay valid only while the connection task that called handle_client_message
  // is awaiting it.
  ClientConnection* connection;
  MessageSink* sink;

  // A failed send is the connection task's to notice. (Callers name the message first: g++ 12
  // may destroy a temporary inside a co_await expression twice.)
  support::Task<void> send(const ServerMessage& message) const { co_await send_server_message(*sink, message); }
};

// Milliseconds on the steady clock from `since` to now, used in the playback trace's elapsed_ms
// fields.
std::int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Records the login on the phone's entry as it stands now under the config lock: the entry with the
// checked device id and token hash, never a copy taken before (a removal or a new pairing since
// the token was checked must hold). Sets its last-seen time and, when the name or platform
// changed, moves it to the end with them. False, changing nothing, when that entry is gone. The
// caller has config.json written later (save_settings_later).
bool record_login(ServerShared& shared, const config::PairedDevice& checked, const std::string& name,
                  std::optional<config::DevicePlatform> platform) {
  // The config lock is held through both the lookup and the update, so the entry found is the one
  // changed; it is released when settings goes out of scope.
  auto settings = shared.config.lock();
  auto& devices = settings->paired_devices;
  // Both id and token hash must match, so a phone paired again since the check has a new hash and
  // is not found.
  const auto entry = std::ranges::find_if(devices, [&](const config::PairedDevice& device) {
    return device.device_id == checked.device_id && device.token_hash == checked.token_hash;
  });
  if (entry == devices.end()) return false;
  entry->last_seen = shared.settings.clock->now_ms();
  if (name != entry->name || platform != entry->platform) {
    config::PairedDevice changed = *entry;
    changed.name = name;
    changed.platform = platform;
    // A copy carries the new values, so upsert_paired_device receives a whole entry.
    config::upsert_paired_device(*settings, std::move(changed));
  }
  return true;
}

// Registers the connection as one of the phone's, then records the login. A removal of the phone
// takes its connections after it took the entry: one that came before the registration left no
// entry to record on, so the registration is taken back and the login fails; one that comes after
// it finds this connection and ends it.
support::Task<bool> register_login(Handling h, config::PairedDevice checked, std::string name,
                                   std::optional<config::DevicePlatform> platform) {
  const std::uint64_t connection_id = h.connection->connection_id;
  // Registration comes before the record: in the other order, a removal between the two steps
  // would find no connection to end and leave a removed phone logged in.
  h.shared->register_device_connection(connection_id, checked.device_id);
  if (record_login(*h.shared, checked, name, platform)) {
    // The write is only scheduled on the current executor, not awaited; the config lock from
    // record_login is already released.
    h.shared->save_settings_later(co_await boost::asio::this_coro::executor);
    co_return true;
  }
  // The registration is taken back only when this connection was not already registered under the
  // same id from an earlier login, so a repeated Hello that fails does not drop a registration
  // that is still in use.
  if (h.connection->device_id != checked.device_id)
    h.shared->unregister_device_connection(connection_id, checked.device_id);
  co_return false;
}

// A name from a phone as it is kept and shown: trimmed, without control, bidirectional formatting
// or invisible characters.
std::string received_name(std::string_view sent) { return support::replace_control_characters(support::trim(sent)); }

// ---- identify, hello, pairing --------------------------------------------------------------

support::Task<void> on_message(Handling h, const ClientMessage::Identify&) {
  ServerMessage::DesktopInfo info;
  {
    // Both fields are copied under one lock, so the id and name in the reply come from the same
    // settings.
    auto settings = h.shared->config.lock();
    info.device_id = settings->device_id;
    info.computer_name = settings->computer_name;
  }
  const ServerMessage reply = std::move(info);
  co_await h.send(reply);
}

support::Task<void> on_message(Handling h, const ClientMessage::Hello& hello) {
  ClientConnection& connection = *h.connection;
  const auto paired = authenticate_token(hello.token, *h.shared, connection.is_bluetooth);
  std::string name;
  std::optional<config::DevicePlatform> platform;
  bool logged_in = false;
  if (paired) {
    const std::string offered = received_name(hello.device_name);
    // The offered name replaces the stored one only when it is non-empty after cleaning and within
    // phone_name_limit characters; an all-space name, for example, keeps the stored name.
    name = !offered.empty() && support::char_count(offered) <= phone_name_limit ? offered : paired->name;
    // A Hello without a platform keeps the stored platform.
    platform = hello.platform ? hello.platform : paired->platform;
    auto registering = register_login(h, *paired, name, platform);
    logged_in = co_await std::move(registering);
  }
  // A bad token and a phone removed between the check and the record both end here, and the
  // connection keeps whatever login state it had.
  if (!logged_in) {
    const ServerMessage reply = ServerMessage::AuthRequired{};
    co_await h.send(reply);
    co_return;
  }
  withdraw_pairings(*h.shared, connection.connection_id);
  // A connection logged in before as another phone leaves that phone's list, so removing the old
  // phone no longer ends it.
  if (connection.device_id && *connection.device_id != paired->device_id)  // logged in before as another phone
    h.shared->unregister_device_connection(connection.connection_id, *connection.device_id);
  connection.authenticated = true;
  connection.device_id = paired->device_id;
  connection.name = std::move(name);
  connection.platform = platform;
  // client_info is replaced on every Hello; one without it resets the field to its default.
  connection.client_info = hello.client_info.value_or(ClientInfo{});

  ServerMessage::HelloOk ok{.computer_name = h.shared->computer_name_of()};
  auto naming = h.shared->os_computer_name_now();
  // HelloOk waits for the operating system's computer name.
  ok.os_computer_name = co_await std::move(naming);
  const ServerMessage reply = std::move(ok);
  co_await h.send(reply);
  // The event and analytics follow HelloOk, and the initial snapshot goes last, so the phone gets
  // HelloOk before any state.
  h.shared->agent_events.send(AgentEvent::ClientConnected{.device_name = *connection.name, .platform = connection.platform});
  analytics_mobile_connected(*h.shared, connection, false);
  auto snapshot = send_initial_snapshot(*h.sink, h.shared, connection.is_bluetooth);
  co_await std::move(snapshot);
}

// Every request, a known device id's too, waits for the user: a device id travels in the clear
// and proves nothing, so it never approves a phone by itself.
support::Task<void> on_message(Handling h, const ClientMessage::PairRequest& request) {
  ClientConnection& connection = *h.connection;
  connection.client_info = request.client_info.value_or(ClientInfo{});
  // client_info is stored before this check, so even a request refused as update_required leaves
  // it changed.
  if (request.method != pairing_method) {
    const ServerMessage reply = ServerMessage::PairRejected{.reason = "update_required"};
    co_await h.send(reply);
    co_return;
  }
  // The id is shown in the list of paired phones too. Blank is judged on the id as sent: replaced,
  // a tab or a line feed would no longer be white space.
  std::string device_id = support::replace_control_characters(request.device_id);
  // Refused as invalid_request: a connection already logged in, a blank id, an id over
  // device_id_limit bytes after replacement, or a name over phone_name_limit characters as sent,
  // before trimming.
  if (connection.authenticated || support::trim(request.device_id).empty() || device_id.size() > device_id_limit ||
      support::char_count(request.device_name) > phone_name_limit) {
    const ServerMessage reply = ServerMessage::PairRejected{.reason = "invalid_request"};
    co_await h.send(reply);
    co_return;
  }
  const std::string received = received_name(request.device_name);
  // A name that is empty after cleaning falls back to default_phone_name.
  const std::string name = received.empty() ? std::string(default_phone_name) : received;
  // enqueue_pairing's error text is sent unchanged as the rejection reason.
  if (auto queued = enqueue_pairing(*h.shared, connection, std::move(device_id), name, request.platform); !queued) {
    const ServerMessage reply = ServerMessage::PairRejected{.reason = std::string(queued.error())};
    co_await h.send(reply);
  }
  // Queued: the queue itself tells the phone its place with "pair_pending".
}

support::Task<void> on_message(Handling h, const ClientMessage::PairConfirm&) {
  // Every PairConfirm is answered update_required, with no other effect.
  const ServerMessage reply = ServerMessage::PairRejected{.reason = "update_required"};
  co_await h.send(reply);
}

// ---- commands ------------------------------------------------------------------------------

// The command's own argument check and its MediaCommand; the error text when an argument is missing.
Result<media::MediaCommand, std::string> media_command_of(const ClientMessage::Command& command) {
  using A = CommandAction;
  using C = media::MediaCommand;
  // The actions that take an argument fail with "<action> requires <field>", which error_code_for
  // classifies as missing_argument.
  switch (command.action) {
    case A::Play: return C::Play{};
    case A::Pause: return C::Pause{};
    case A::Stop: return C::Stop{};
    case A::Toggle: return C::Toggle{};
    case A::Next: return C::Next{};
    case A::Previous: return C::Previous{};
    case A::Seek:
      if (!command.position_ms) return make_unexpected(std::string("seek requires position_ms"));
      return C::Seek{*command.position_ms};
    case A::Skip:
      if (!command.delta_ms) return make_unexpected(std::string("skip requires delta_ms"));
      return C::Skip{*command.delta_ms};
    case A::SetShuffle:
      if (!command.enabled) return make_unexpected(std::string("set_shuffle requires enabled"));
      return C::SetShuffle{*command.enabled};
    case A::SetRepeat:
      if (!command.mode) return make_unexpected(std::string("set_repeat requires mode"));
      return C::SetRepeat{*command.mode};
    // SetVolume and SetMute never reach this function from on_message, which sends them to
    // run_volume_job instead.
    case A::SetVolume: return C::SetVolume{};
    case A::SetMute: return C::SetMute{};
  }
  // Reached only when action holds a value outside the enumerators; it falls back to Play.
  return C::Play{};
}

const media::MediaSource system_source{.player = "system", .player_host = "system"};

support::Task<Result<media::MediaSource, std::string>> run_volume_job(const ServerShared& shared,
                                                                     const ClientMessage::Command& command) {
  const bool volume = command.action == CommandAction::SetVolume;
  if (volume && !command.level) co_return make_unexpected(std::string("set_volume requires level"));
  if (!volume && !command.muted) co_return make_unexpected(std::string("set_mute requires muted"));
  // The level is a percentage scaled to a fraction and capped at 1: 40 becomes 0.4, and 150
  // becomes 1.0.
  const float level = std::min(static_cast<float>(command.level.value_or(0)) / 100.0f, 1.0f);
  // The lambda captures values, not references to command, since it runs on a blocking thread;
  // muted is used only on the mute path.
  auto job = support::spawn_blocking([controller = shared.volume, volume, level, muted = command.muted.value_or(false)] {
    return volume ? run_set_volume_job(*controller, level) : run_set_mute_job(*controller, muted);
  });
  auto done = co_await std::move(job);
  // An empty outer result means the blocking job did not finish; a controller error is prefixed
  // "platform error: " so error_code_for classifies it as platform.
  if (!done) co_return make_unexpected(std::string("volume task panicked"));
  if (!*done) co_return make_unexpected("platform error: " + done->error());
  co_return system_source;
}

support::Task<Result<media::MediaSource, std::string>> run_media_job(const ServerShared& shared,
                                                                    const ClientMessage::Command& command,
                                                                    const std::optional<std::string>& target,
                                                                    bool transition) {
  // With no session id from the message, the selection or the catalog, no command is attempted.
  if (!target) co_return make_unexpected(std::string("no active session"));
  auto media_command = media_command_of(command);
  if (!media_command) co_return make_unexpected(std::move(media_command.error()));
  auto job = support::spawn_blocking([catalog = shared.catalog, session_id = *target, cmd = std::move(*media_command),
                                      transition] {
    return run_media_command_job(*catalog, session_id, cmd, transition);
  });
  auto done = co_await std::move(job);
  if (!done) co_return make_unexpected(std::string("media task panicked"));
  // MediaError's text becomes the message that error_code_for classifies and the phone receives.
  if (!*done) co_return make_unexpected(done->error().to_string());
  co_return std::move(**done);
}

support::Task<void> on_message(Handling h, const ClientMessage::Command& command) {
  ClientConnection& connection = *h.connection;
  // Target order: the session named in the command, then the connection's selected session, then
  // the catalog's current one.
  std::optional<std::string> target = command.session_id;
  if (!target) target = connection.selected_session_id;
  if (!target) target = h.shared->catalog->current_session_id();
  // transition is true whenever the phone has selected a session, even when the command names
  // another.
  const bool transition = connection.selected_session_id.has_value();
  const bool volume = command.action == CommandAction::SetVolume || command.action == CommandAction::SetMute;

  // Starts as an error with empty text; both branches below overwrite it.
  Result<media::MediaSource, std::string> outcome = make_unexpected(std::string());
  {
    // playback_lock serializes commands and play_session transitions across connections; it is
    // awaited, and only the blocking work runs under it.
    auto guard = co_await h.shared->playback_lock.lock();
    if (volume) {
      outcome = co_await run_volume_job(*h.shared, command);
    } else {
      outcome = co_await run_media_job(*h.shared, command, target, transition);
    }
  }  // the reply goes out after the lock is released

  // Success sends nothing to the phone; analytics records it, with the delta only for Skip.
  if (outcome) {
    const auto delta = command.action == CommandAction::Skip ? command.delta_ms : std::nullopt;
    analytics_control_succeeded(*h.shared, connection, command.action, *outcome, delta, "accepted");
    co_return;
  }
  // The log carries the action and the classified kind; the error text itself goes only to the
  // phone, in command_failed.
  log::warn(log_target, "media command failed",
            {{"component", "server"}, {"action", action_name(command.action)}, {"kind", error_code_for(outcome.error())}});
  const ServerMessage reply = ServerMessage::Error{.code = "command_failed", .message = outcome.error()};
  co_await h.send(reply);
}

support::Task<void> on_message(Handling h, const ClientMessage::SelectSession& select) {
  ClientConnection& connection = *h.connection;
  log::info(log_target, "playback trace",
            {{"component", "playback"},
             {"event", "player_selected"},
             {"sid", support::short_id(select.session_id)},
             {"previous_sid", connection.selected_session_id ? support::short_id(*connection.selected_session_id)
                                                             : std::string("auto")}});
  // The selection is only stored: later Commands use it as their target and run with transition
  // set.
  connection.selected_session_id = select.session_id;
  co_return;
}

support::Task<void> on_message(Handling h, const ClientMessage::EnablePlayerSelection&) {
  // The flag stays on for this connection, and the current state is sent at once as the reply.
  h.connection->player_selection = true;
  const ServerMessage reply = h.shared->build_state_message();
  co_await h.send(reply);
}

// ---- play_session --------------------------------------------------------------------------

struct TransitionRun {
  media::MediaSource source;
  std::optional<std::string> error_code;
};

// Classifies the target for analytics, then runs the transition. Blocks its thread.
TransitionRun run_transition(media::MediaBackend& catalog, const log::Span& span, const std::string& target,
                             TransitionMode mode, const std::vector<std::string>& others) {
  // The source stays "unknown" when the target is not among the listed sessions; the transition
  // runs anyway.
  TransitionRun run{.source = {.player = "unknown", .player_host = "unknown"}, .error_code = std::nullopt};
  for (const media::MediaSession& session : catalog.list_sessions()) {
    if (session.id != target) continue;
    run.source = media::classify_media_source(session.id, session.app_name);
    break;
  }
  // An empty error_code means the transition succeeded.
  run.error_code = run_playback_transition(catalog, span, target, mode, others);
  return run;
}

support::Task<void> on_message(Handling h, const ClientMessage::PlaySession& play) {
  // A pause_session_ids list, even an empty one, selects Pause and its list; without it, Stop with
  // stop_session_ids.
  const TransitionMode mode = play.pause_session_ids ? TransitionMode::Pause : TransitionMode::Stop;
  const std::vector<std::string>& others = play.pause_session_ids ? *play.pause_session_ids : play.stop_session_ids;
  const log::Span span("selected_playback", {{"request_tag", support::short_id(play.request_id)},
                                             {"target_tag", support::short_id(play.session_id)},
                                             {"transition", transition_name(mode)}});
  const auto started = Clock::now();
  span.info(log_target, "playback trace",
            {{"component", "playback"}, {"event", "request_received"}, {"approved_count", others.size()}});

  std::optional<std::string> error_code;
  {
    auto guard = co_await h.shared->playback_lock.lock();
    span.info(log_target, "playback trace",
              {{"component", "playback"}, {"event", "lock_acquired"}, {"elapsed_ms", elapsed_ms(started)}});
    // span, target and others are copied into the job, so the blocking thread holds its own copies
    // while this coroutine waits.
    auto job = support::spawn_blocking([catalog = h.shared->catalog, span, target = play.session_id, mode, others] {
      return run_transition(*catalog, span, target, mode, others);
    });
    auto ran = co_await std::move(job);
    // A job that did not finish counts as play_failed.
    error_code = ran ? ran->error_code : std::optional<std::string>("play_failed");
    // Success is recorded as "confirmed" for Pause and "accepted" for Stop.
    if (!error_code)
      analytics_control_succeeded(*h.shared, *h.connection, CommandAction::Play, ran->source, std::nullopt,
                                  mode == TransitionMode::Pause ? "confirmed" : "accepted");
    span.info(log_target, "playback trace",
              {{"component", "playback"},
               {"event", "request_finished"},
               {"outcome", error_code.value_or("success")},
               {"elapsed_ms", elapsed_ms(started)}});
  }  // the result goes out after the lock is released

  const ServerMessage result = ServerMessage::PlaybackResult{.request_id = play.request_id, .error_code = error_code};
  // Sent directly rather than through Handling::send, so the send's success can be traced as
  // response_sent.
  const bool sent = static_cast<bool>(co_await send_server_message(*h.sink, result));
  span.info(log_target, "playback trace", {{"component", "playback"}, {"event", "response_sent"}, {"success", sent}});
}

support::Task<void> on_message(Handling h, const ClientMessage::Ping&) {
  const ServerMessage reply = ServerMessage::Pong{};
  co_await h.send(reply);
}

// Only these four message types need a login; every other one is served to any connection.
bool needs_authentication(const ClientMessage& message) {
  return std::holds_alternative<ClientMessage::Command>(message.value) ||
         std::holds_alternative<ClientMessage::SelectSession>(message.value) ||
         std::holds_alternative<ClientMessage::EnablePlayerSelection>(message.value) ||
         std::holds_alternative<ClientMessage::PlaySession>(message.value);
}

}  // namespace

support::Task<void> handle_client_message(std::shared_ptr<ServerShared> shared, ClientConnection& connection,
                                          MessageSink& sink, std::string text) {
  const Handling h{.shared = std::move(shared), .connection = &connection, .sink = &sink};
  auto parsed = parse_client_message(text);
  // A parse failure is answered with the parser's own error text, and nothing else is done with
  // the frame.
  if (!parsed) {
    const ServerMessage reply = ServerMessage::Error{.code = "bad_message", .message = std::move(parsed.error())};
    co_await h.send(reply);
    co_return;
  }
  if (needs_authentication(*parsed) && !connection.authenticated) {
    const ServerMessage reply = ServerMessage::AuthRequired{};
    co_await h.send(reply);
    co_return;
  }
  // Each alternative goes to its own on_message overload; the task is created here and awaited on
  // the next line.
  auto handling = std::visit([&h](const auto& message) { return on_message(h, message); }, parsed->value);
  co_await std::move(handling);
}

Result<media::MediaSource, media::MediaError> run_media_command_job(media::MediaBackend& catalog,
                                                                    const std::string& session_id,
                                                                    const media::MediaCommand& command, bool transition) {
  // Called on a blocking thread; the backend reports the source of the session along with the
  // result.
  return catalog.send_command_with_source(session_id, command, transition);
}

// Called on a blocking thread by run_volume_job with a level already capped at 1.
Result<void, std::string> run_set_volume_job(volume::VolumeController& volume, float level) {
  return volume.set_output_volume(level);
}

// Called on a blocking thread by run_volume_job for set_mute.
Result<void, std::string> run_set_mute_job(volume::VolumeController& volume, bool muted) {
  return volume.set_output_mute(muted);
}

}  // namespace corvalin::server

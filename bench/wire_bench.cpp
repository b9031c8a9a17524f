// links: corvalin_server corvalin_media
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/server/wire.hpp"

namespace {

using namespace corvalin;
using server::ServerMessage;

// A phone's usual command: a relative seek on a named session.
void BM_ParseCommand(benchmark::State& state) {
  const std::string text =
      R"({"type":"command","action":"skip","session_id":"com.apple.Music","delta_ms":-15000})";
  for (auto _ : state) {
    auto message = server::parse_client_message(text);
    // DoNotOptimize keeps the parsed message observable, so the compiler cannot drop the parse as
    // unused work.
    benchmark::DoNotOptimize(message);
  }
  // Every iteration parses the same input, so the byte count is the iteration count times the
  // fixed text length.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseCommand);

// Builds a State message with `count` sessions whose fields vary by index, so the writer meets
// both present and absent optionals: album is set only for even i, shuffle_active only when i is a
// multiple of 3, available is false for every fourth session, and only session 3 is Playing,
// matching active_session_id. Titles contain double quotes and window titles contain non-ASCII
// bytes.
ServerMessage state_with_sessions(int count) {
  ServerMessage::State message{.active_session_id = "com.example.player.3", .volume = {.volume = 0.4375f}};
  for (int i = 0; i < count; ++i) {
    media::MediaSession s;
    s.id = "com.example.player." + std::to_string(i);
    s.app_name = "Player " + std::to_string(i);
    s.window_title = "Player " + std::to_string(i) + " \xE2\x80\x94 Now Playing";
    s.available = i % 4 != 0;
    s.title = "A Song Title With \"Quotes\" " + std::to_string(i);
    s.artist = "Some Artist";
    s.album = i % 2 == 0 ? std::optional<std::string>("An Album") : std::nullopt;
    s.status = i == 3 ? media::PlaybackStatus::Playing : media::PlaybackStatus::Paused;
    s.position_ms = 61000 + i;
    s.duration_ms = 240000;
    s.position_updated_at = 1700000000000 + i;
    s.shuffle_active = i % 3 == 0 ? std::optional<bool>(false) : std::nullopt;
    s.repeat_mode = media::RepeatMode::Off;
    s.capabilities = {.play = true, .pause = true, .stop = true, .next = true, .previous = true, .seek = true,
                      .shuffle = true, .repeat = true};
    message.sessions.push_back(std::move(s));
  }
  return message;
}

// The state message every phone receives on each change, with ten sessions.
void BM_WriteStateWithTenSessions(benchmark::State& state) {
  const ServerMessage message = state_with_sessions(10);
  // Here the written length is summed per iteration, because the output size is what gets
  // reported.
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = server::write_server_message(message);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteStateWithTenSessions);

}  // namespace

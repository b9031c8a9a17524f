#pragma once

// Apple Music ("com.apple.Music") through Apple Events: the Automation permission check, Music's
// player state, and the play, pause and play/pause events. Every call makes a fresh address
// descriptor for Music and disposes every descriptor it made before it returns, on every path.
//
// The calls block until Music answers or the 3-second time-out passes; they keep no state and may
// run on several threads at once. Only `music_automation_permission` with `ask_user` may show a
// system prompt.

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/media/macos/seams.hpp"
#include "core/media/model.hpp"
#include "support/result.hpp"
#include "platform/apple_events.hpp"

namespace corvalin::media::macos {

inline constexpr std::string_view music_bundle_id = "com.apple.Music";

// AESendMessage's mode for every event: wait for the reply, never interact, never prompt for the
// user's consent.
inline constexpr std::int32_t music_send_mode = platform::apple_events::send_wait_reply |
                                                platform::apple_events::send_never_interact |
                                                platform::apple_events::send_do_not_prompt_for_user_consent;
// The time-out of every event, in ticks (sixtieths of a second): 3 seconds.
inline constexpr std::int32_t music_timeout_ticks = 180;

// A non-zero status of an Apple Event call: Unavailable for "not permitted", "would require
// consent" and "Music is not running"; Platform "Music Apple Events error (<code>)" otherwise.
MediaError music_error(platform::AEStatus status);

// The status of the Automation permission check for Music, unchanged (0: permitted); -50 when
// Music's address cannot be made.
std::int32_t music_automation_permission(platform::AppleEvents& events, bool ask_user);

// Music's player state: playing, fast forwarding and rewinding are Playing. A state that cannot
// be read is Platform "Music state unavailable (<code>)"; one outside the known states Unavailable.
[[nodiscard]] Result<PlaybackStatus, MediaError> music_player_state(platform::AppleEvents& events);

// Sends Music the event of this class and id (four characters each, e.g. "hook" and "PlPs") and
// waits for its reply; an error number in the reply goes through music_error.
[[nodiscard]] Result<void, MediaError> send_music_event(platform::AppleEvents& events, std::string_view event_class,
                                                        std::string_view event_id);

// The backend's MusicControl over these calls.
std::shared_ptr<MusicControl> apple_events_music(std::shared_ptr<platform::AppleEvents> events);

}  // namespace corvalin::media::macos

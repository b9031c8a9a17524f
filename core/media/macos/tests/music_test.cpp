// Apple Music through Apple Events, against the simulated Music. Every test also proves that
// every descriptor made was disposed, once.

#include <gtest/gtest.h>

#include "core/media/macos/music.hpp"
#include "platform/sim/music.hpp"

namespace corvalin::media::macos {
namespace {

using namespace platform::apple_events;
using platform::sim::AppleEventCall;
using platform::sim::MusicPermission;
using platform::sim::MusicPlayerState;
using platform::sim::reply_code;
using platform::sim::reply_number;
using platform::sim::SimMusicEvent;
using platform::sim::SimReplyParam;

// The tests compare errors by equality, so these texts must match exactly what the calls produce.
// The number in parentheses is the status that was returned.
MediaError unavailable() { return MediaError::Unavailable{}; }
MediaError events_error(int code) { return MediaError::Platform{"Music Apple Events error (" + std::to_string(code) + ")"}; }
MediaError state_error(int code) { return MediaError::Platform{"Music state unavailable (" + std::to_string(code) + ")"}; }
// "ok", or the error's display text.
std::string outcome(const Result<void, MediaError>& result) { return result ? "ok" : result.error().to_string(); }

// Each test starts with Music running, Automation granted and the player paused; each case changes
// only what it needs.
class MusicTest : public ::testing::Test {
 protected:
  MusicTest() {
    music_->set_running(true);
    music_->set_permission(MusicPermission::Granted);
    music_->set_player_state(MusicPlayerState::Paused);
  }

  // Runs after every test on the fixture's simulation only. It requires that no descriptor is
  // still alive, that the created and disposed counts match, and that the simulation recorded no
  // misuse of the Apple Events calls.
  void TearDown() override {
    EXPECT_EQ(music_->live_descriptors(), 0U);
    EXPECT_EQ(music_->descriptors_created(), music_->descriptors_disposed());
    EXPECT_EQ(music_->misuses(), 0U);
  }

  std::shared_ptr<platform::sim::SimMusic> music_ = std::make_shared<platform::sim::SimMusic>();
};

// The permission call returns the system's status number as it is, without mapping it. A prompt
// happens only when consent is needed and ask_user is true, so a denied permission never prompts,
// even when asking.
TEST_F(MusicTest, PermissionIsTheSystemsStatusUnchanged) {
  struct Case {
    const char* name;
    bool running;
    MusicPermission permission;
    bool ask_user;
    bool user_grants;
    std::int32_t status;
    std::uint64_t prompts;
  };
  const Case cases[] = {
      {"granted", true, MusicPermission::Granted, false, true, 0, 0},
      {"denied, without a prompt", true, MusicPermission::Denied, false, true, -1743, 0},
      {"denied, asking", true, MusicPermission::Denied, true, true, -1743, 0},
      {"consent needed, not asking", true, MusicPermission::ConsentNeeded, false, true, -1744, 0},
      {"consent needed, the user grants", true, MusicPermission::ConsentNeeded, true, true, 0, 1},
      {"consent needed, the user refuses", true, MusicPermission::ConsentNeeded, true, false, -1743, 1},
      {"not running", false, MusicPermission::Granted, false, true, -600, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new simulation per case, so the prompts counted and the permission set in one case cannot
    // carry into the next.
    auto music = std::make_shared<platform::sim::SimMusic>();
    music->set_running(c.running);
    music->set_permission(c.permission);
    music->set_consent_answer(c.user_grants);
    EXPECT_EQ(music_automation_permission(*music, c.ask_user), c.status);
    EXPECT_EQ(music->prompts(), c.prompts);
    // TearDown looks only at the fixture's instance, so each local simulation is checked for leaks
    // and misuse here.
    EXPECT_EQ(music->live_descriptors(), 0U);
    EXPECT_EQ(music->misuses(), 0U);
  }
}

// When the address descriptor cannot be made, the call returns -50 rather than the injected -108.
// It prompts nobody and leaves the permission as it was.
TEST_F(MusicTest, PermissionWithoutAnAddressIsAParameterErrorAndAsksNobody) {
  music_->set_permission(MusicPermission::ConsentNeeded);
  music_->fail(AppleEventCall::CreateDesc, -108, type_application_bundle_id);
  EXPECT_EQ(music_automation_permission(*music_, true), -50);
  EXPECT_EQ(music_->prompts(), 0U);
  EXPECT_EQ(music_->permission(), MusicPermission::ConsentNeeded);
}

// The playing, fast-forwarding and rewinding states all count as Playing. Each read sends one
// event, which the size check below counts against the cases.
TEST_F(MusicTest, PlayerStatesMapToPlaybackStatus) {
  struct Case {
    MusicPlayerState state;
    PlaybackStatus status;
  };
  const Case cases[] = {
      {MusicPlayerState::Playing, PlaybackStatus::Playing},
      {MusicPlayerState::FastForwarding, PlaybackStatus::Playing},
      {MusicPlayerState::Rewinding, PlaybackStatus::Playing},
      {MusicPlayerState::Paused, PlaybackStatus::Paused},
      {MusicPlayerState::Stopped, PlaybackStatus::Stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    music_->set_player_state(c.state);
    EXPECT_EQ(music_player_state(*music_), c.status);
  }
  // One "get data" event each, waiting for the reply without interaction or consent prompt, 3 s.
  ASSERT_EQ(music_->events().size(), std::size(cases));
  EXPECT_EQ(music_->events().front(), (SimMusicEvent{"core", "getd", 0x20013, 180}));
}

// For the not-running, denied and consent-needed cases, both reading and sending give Unavailable.
// Nothing reaches Music as an event, no prompt is shown and the player state is untouched.
TEST_F(MusicTest, MusicThatCannotBeReachedIsUnavailableToBothCalls) {
  struct Case {
    const char* name;
    bool running;
    MusicPermission permission;
  };
  const Case cases[] = {
      {"not running", false, MusicPermission::Granted},
      {"Automation denied", true, MusicPermission::Denied},
      {"consent still needed", true, MusicPermission::ConsentNeeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    music_->set_running(c.running);
    music_->set_permission(c.permission);
    EXPECT_EQ(music_player_state(*music_), make_unexpected(unavailable()));
    EXPECT_EQ(send_music_event(*music_, "hook", "Play"), make_unexpected(unavailable()));
  }
  EXPECT_EQ(music_->prompts(), 0U);
  EXPECT_TRUE(music_->events().empty());
  EXPECT_EQ(music_->player_state(), MusicPlayerState::Paused);
}

// Both calls in a case are answered with that case's scripted reply.
TEST_F(MusicTest, RepliesAreReadStrictly) {
  using Reply = std::map<platform::AEKeyword, SimReplyParam>;
  const SimReplyParam paused = reply_code(type_enumerated, code("kPSp"));
  struct Case {
    const char* name;
    Reply reply;
    Result<PlaybackStatus, MediaError> state;
    Result<void, MediaError> event;
  };
  // An error number other than 0 wins over a state given beside it. An error number that cannot be
  // read as a four-byte signed integer becomes -1700. A missing or malformed state fails only the
  // state read, because sending does not look for a direct object. An unknown state code is
  // Unavailable, not an error.
  const Case cases[] = {
      {"a state and no error number", {{key_direct_object, paused}}, PlaybackStatus::Paused, {}},
      {"error number 0", {{key_direct_object, paused}, {key_error_number, reply_number(0)}}, PlaybackStatus::Paused, {}},
      {"error number -1728",
       {{key_direct_object, paused}, {key_error_number, reply_number(-1728)}},
       make_unexpected(events_error(-1728)),
       make_unexpected(events_error(-1728))},
      {"error number: not permitted",
       {{key_error_number, reply_number(-1743)}},
       make_unexpected(unavailable()),
       make_unexpected(unavailable())},
      {"error number of two bytes",
       {{key_direct_object, paused}, {key_error_number, {type_sint32, std::string(2, '\0')}}},
       make_unexpected(events_error(-1700)),
       make_unexpected(events_error(-1700))},
      {"error number of another type",
       {{key_error_number, reply_code(type_type, code("oops"))}},
       make_unexpected(events_error(-1700)),  // the coercion fails
       make_unexpected(events_error(-1700))},
      {"no state", {}, make_unexpected(state_error(-1701)), {}},
      {"a state of eight bytes", {{key_direct_object, {type_enumerated, std::string(8, 'k')}}},
       make_unexpected(state_error(-1700)), {}},
      {"a state of another type", {{key_direct_object, reply_number(1)}}, make_unexpected(state_error(-1700)), {}},
      {"an unknown state", {{key_direct_object, reply_code(type_enumerated, code("kPSx"))}},
       make_unexpected(unavailable()), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    music_->script_reply(c.reply);
    EXPECT_EQ(music_player_state(*music_), c.state);
    EXPECT_EQ(outcome(send_music_event(*music_, "hook", "PlPs")), outcome(c.event));
  }
  EXPECT_EQ(music_->player_state(), MusicPlayerState::Paused);  // scripted replies change nothing
}

// Play always leaves Music playing and Paus always paused. PlPs pauses any state counted as
// playing, fast-forwarding included, and plays from any other state. Each event goes out with the
// same flags and wait as the state read.
TEST_F(MusicTest, EventsPlayPauseAndToggle) {
  struct Case {
    MusicPlayerState before;
    const char* event_id;
    MusicPlayerState after;
  };
  const Case cases[] = {
      {MusicPlayerState::Paused, "Play", MusicPlayerState::Playing},
      {MusicPlayerState::Playing, "Play", MusicPlayerState::Playing},
      {MusicPlayerState::Playing, "Paus", MusicPlayerState::Paused},
      {MusicPlayerState::Stopped, "Paus", MusicPlayerState::Paused},
      {MusicPlayerState::Paused, "PlPs", MusicPlayerState::Playing},
      {MusicPlayerState::Stopped, "PlPs", MusicPlayerState::Playing},
      {MusicPlayerState::Playing, "PlPs", MusicPlayerState::Paused},
      {MusicPlayerState::FastForwarding, "PlPs", MusicPlayerState::Paused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event_id);
    music_->set_player_state(c.before);
    EXPECT_TRUE(send_music_event(*music_, "hook", c.event_id));
    EXPECT_EQ(music_->player_state(), c.after);
    EXPECT_EQ(music_->events().back(), (SimMusicEvent{"hook", c.event_id, 0x20013, 180}));
  }
  // An event Music does not handle comes back as its error number.
  EXPECT_EQ(send_music_event(*music_, "hook", "Stop"), make_unexpected(events_error(-1708)));
  // Codes that are not four characters never leave.
  EXPECT_EQ(send_music_event(*music_, "hoo", "Play"), make_unexpected(events_error(-50)));
  // A five-character event id is refused with the same -50 as a three-character class, before
  // anything is sent.
  EXPECT_EQ(send_music_event(*music_, "hook", "Pause"), make_unexpected(events_error(-50)));
}

// One Apple Events call fails per case with the given status. The statuses -600, -1743 and -1744
// become Unavailable; any other becomes a Platform error carrying the number. The property
// descriptor, object specifier and direct object are built only by the state read, so sending
// still succeeds in those cases.
TEST_F(MusicTest, AFailingCallAnywhereMapsThroughTheErrorTableAndLeaksNothing) {
  struct Case {
    const char* name;
    AppleEventCall call;
    std::optional<platform::DescType> descriptor_type;
    std::int32_t status;
    Result<PlaybackStatus, MediaError> state;
    Result<void, MediaError> event;
  };
  const Case cases[] = {
      {"address", AppleEventCall::CreateDesc, type_application_bundle_id, -108, make_unexpected(events_error(-108)),
       make_unexpected(events_error(-108))},
      {"address, not running", AppleEventCall::CreateDesc, type_application_bundle_id, -600,
       make_unexpected(unavailable()), make_unexpected(unavailable())},
      {"event", AppleEventCall::CreateAppleEvent, std::nullopt, -1743, make_unexpected(unavailable()),
       make_unexpected(unavailable())},
      {"property descriptor", AppleEventCall::CreateDesc, type_type, -108, make_unexpected(events_error(-108)), {}},
      {"object specifier", AppleEventCall::CreateObjSpecifier, std::nullopt, -1744, make_unexpected(unavailable()), {}},
      {"direct object", AppleEventCall::PutParamDesc, std::nullopt, -1703, make_unexpected(events_error(-1703)), {}},
      {"time-out", AppleEventCall::SendMessage, std::nullopt, -1712, make_unexpected(events_error(-1712)),
       make_unexpected(events_error(-1712))},
      {"reading the reply", AppleEventCall::GetParamPtr, std::nullopt, -1702, make_unexpected(events_error(-1702)),
       make_unexpected(events_error(-1702))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first stops the previous case's injected failure from firing alongside this one.
    music_->clear_failures();
    music_->fail(c.call, c.status, c.descriptor_type);
    EXPECT_EQ(music_player_state(*music_), c.state);
    EXPECT_EQ(outcome(send_music_event(*music_, "hook", "Play")), outcome(c.event));
    // Checked after both calls in each case, so a leak is tied to the call that failed rather than
    // found only in TearDown.
    EXPECT_EQ(music_->live_descriptors(), 0U);
  }
  // Shows that descriptors really were made, so the zero live counts above mean they were
  // disposed, not that none existed.
  EXPECT_GT(music_->descriptors_created(), 0U);
}

// apple_events_music wraps the simulation in the MusicControl the backend uses. Its reads follow
// the live state, so a toggle changes the next read. With Music stopped, permission returns -600
// and sending returns Unavailable.
TEST_F(MusicTest, TheBackendsMusicControlGoesThroughTheseCalls) {
  std::shared_ptr<MusicControl> control = apple_events_music(music_);
  EXPECT_EQ(control->automation_permission(false), 0);
  EXPECT_EQ(control->player_state(), PlaybackStatus::Paused);
  EXPECT_TRUE(control->send_event("hook", "PlPs"));
  EXPECT_EQ(control->player_state(), PlaybackStatus::Playing);
  music_->set_running(false);
  EXPECT_EQ(control->automation_permission(false), -600);
  EXPECT_EQ(control->send_event("hook", "Paus"), make_unexpected(unavailable()));
}

}  // namespace
}  // namespace corvalin::media::macos

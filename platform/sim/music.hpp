#pragma once

// The simulated Mac's Apple Music, answering the Apple Event calls of platform/apple_events.hpp.
//
// Music may be running or not; the agent's Automation permission for it is granted, denied, or
// still needs the user's consent. Music answers the events the agent sends it: "core"/"getd" for
// its player state property ("pPlS") with the state as an enumerated value, and "hook" with
// "Play", "Paus" and "PlPs" (play/pause), which change its state; any other event is answered
// with the error number "event not handled". The simulation holds every descriptor it hands out
// and counts those made and disposed, so a test can prove that none leaks; a call naming a
// descriptor it does not hold (disposed twice, never made) is counted as a misuse.
//
// Tests change Music from the outside (the user quits it, pauses it, revokes the permission), make
// calls fail with a chosen status, and script the reply to every event. Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"
#include "platform/apple_events.hpp"

namespace corvalin::platform::sim {

enum class MusicPermission { Granted, Denied, ConsentNeeded };

// Music's player states; each answers the "pPlS" query with its own code ("kPSP", "kPSp", "kPSS",
// "kPSF", "kPSR").
enum class MusicPlayerState { Playing, Paused, Stopped, FastForwarding, Rewinding };

// Which call a simulated failure hits.
enum class AppleEventCall {
  CreateDesc,
  CreateAppleEvent,
  CreateObjSpecifier,
  PutParamDesc,
  SendMessage,
  GetParamPtr,
  DeterminePermission
};

// One parameter of a scripted reply: its descriptor type and its bytes, as given.
struct SimReplyParam {
  DescType type = apple_events::type_null;
  std::string bytes;
};

// A signed 32-bit reply parameter ("long"), as Music writes its error numbers.
SimReplyParam reply_number(std::int32_t value);
// A four-character reply parameter of this type ("enum", "type").
SimReplyParam reply_code(DescType type, FourCharCode code);

// One event that reached Music.
struct SimMusicEvent {
  std::string event_class;  // "hook"
  std::string event_id;     // "PlPs"
  std::int32_t send_mode = 0;
  std::int32_t timeout_ticks = 0;

  bool operator==(const SimMusicEvent&) const = default;
};

class SimMusic final : public AppleEvents {
 public:
  // Not running, Automation still needing consent, stopped.
  SimMusic();
  ~SimMusic() override;
  SimMusic(const SimMusic&) = delete;
  SimMusic& operator=(const SimMusic&) = delete;

  // AppleEvents
  AEStatus create_desc(DescType type, const void* data, std::size_t size, AppleEventDescriptor& result) override;
  AEStatus create_apple_event(AEEventClass event_class, AEEventID event_id, const AppleEventDescriptor& target,
                              std::int16_t return_id, std::int32_t transaction_id,
                              AppleEventDescriptor& result) override;
  AEStatus create_obj_specifier(DescType desired_class, const AppleEventDescriptor& container, DescType key_form,
                                const AppleEventDescriptor& key_data, bool dispose_inputs,
                                AppleEventDescriptor& result) override;
  AEStatus put_param_desc(AppleEventDescriptor& event, AEKeyword keyword, const AppleEventDescriptor& value) override;
  // Events to anything but Music's bundle identifier, or while Music does not run, fail with
  // `process_not_found`; without permission with `event_not_permitted`, or
  // `would_require_user_consent` while consent is needed (events never prompt).
  AEStatus send_message(const AppleEventDescriptor& event, AppleEventDescriptor& reply, std::int32_t send_mode,
                        std::int32_t timeout_ticks) override;
  // Copies a parameter of the desired type (or any type, with the wildcard); another type fails
  // with `coercion_failed`, a missing parameter with `descriptor_not_found`.
  AEStatus get_param_ptr(const AppleEventDescriptor& record, AEKeyword keyword, DescType desired_type,
                         DescType& actual_type, void* buffer, std::size_t maximum_size,
                         std::size_t& actual_size) override;
  AEStatus dispose_desc(AppleEventDescriptor& descriptor) override;
  // While consent is needed, asking the user shows a prompt (counted) whose answer, granted by
  // default, becomes the permission.
  AEStatus determine_permission_to_automate_target(const AppleEventDescriptor& target, AEEventClass event_class,
                                                   AEEventID event_id, bool ask_user) override;

  // --- Music, changed from outside ------------------------------------------------------------
  void set_running(bool running);
  bool running() const;
  void set_permission(MusicPermission permission);
  MusicPermission permission() const;
  void set_player_state(MusicPlayerState state);
  MusicPlayerState player_state() const;
  // How the user answers the next consent prompts.
  void set_consent_answer(bool grant);
  // How many consent prompts were shown.
  std::uint64_t prompts() const;

  // --- Scripting ------------------------------------------------------------------------------
  // Makes every call of this kind answer `status` until cleared; for CreateDesc, only those of
  // `descriptor_type` when one is given.
  void fail(AppleEventCall call, AEStatus status, std::optional<DescType> descriptor_type = std::nullopt);
  void clear_failures();
  // Music answers every event that reaches it with exactly these reply parameters and changes
  // nothing; nothing: it answers by itself again.
  void script_reply(std::optional<std::map<AEKeyword, SimReplyParam>> params);
  // The events that reached Music, oldest first.
  std::vector<SimMusicEvent> events() const;

  // --- Descriptor accounting ------------------------------------------------------------------
  std::uint64_t descriptors_created() const;
  std::uint64_t descriptors_disposed() const;
  std::size_t live_descriptors() const;
  std::uint64_t misuses() const;

  // One line for the world's summary.
  std::string describe() const;

 private:
  struct Descriptor;
  struct Failure {
    AppleEventCall call;
    AEStatus status;
    std::optional<DescType> descriptor_type;
  };

  std::optional<AEStatus> failure_locked(AppleEventCall call, DescType descriptor_type = 0) const;
  // The descriptor's value: a null descriptor as such, a live one as held; nothing (a misuse)
  // for a handle that is not held.
  std::shared_ptr<const Descriptor> value_locked(const AppleEventDescriptor& descriptor);
  AppleEventDescriptor hand_out_locked(std::shared_ptr<Descriptor> descriptor);
  bool addressed_to_music_locked(const Descriptor& target) const;
  AEStatus permission_status_locked(bool ask_user);
  std::shared_ptr<Descriptor> answer_locked(const Descriptor& event);

  mutable std::mutex mutex_;
  bool running_ = false;
  MusicPermission permission_ = MusicPermission::ConsentNeeded;
  MusicPlayerState state_ = MusicPlayerState::Stopped;
  bool consent_answer_ = true;
  std::uint64_t prompts_ = 0;
  std::vector<Failure> failures_;
  std::optional<std::map<AEKeyword, SimReplyParam>> scripted_reply_;
  std::vector<SimMusicEvent> events_;
  std::map<const void*, std::shared_ptr<Descriptor>> live_;
  std::uint64_t created_ = 0;
  std::uint64_t disposed_ = 0;
  std::uint64_t misuses_ = 0;
};

// The world file's "music" section, every key optional:
//   {"running": true, "permission": "granted" | "denied" | "consent_needed",
//    "state": "playing" | "paused" | "stopped" | "fast_forwarding" | "rewinding"}
// A world with the section has Music running unless it says otherwise; the permission defaults to
// "consent_needed" and the state to "stopped".
[[nodiscard]] Result<std::shared_ptr<SimMusic>, std::string> music_from_json(const nlohmann::json& section);

}  // namespace corvalin::platform::sim

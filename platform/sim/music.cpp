/*
 * A simulated Music behind the AppleEvents interface. Each descriptor it creates is a heap
 * `Descriptor` owned by `live_`, keyed by its own address, and that address is the handle the
 * caller gets back. Calls that read a descriptor take a copy through `value_locked`, so changing
 * an input afterwards does not change what was built from it. `send_message` checks the address,
 * whether Music runs and the permission, records the event, and builds the reply in
 * `answer_locked`, which can also change the player state. Every public call takes `mutex_`, and
 * the `_locked` helpers expect it held.
 */
#include "platform/sim/music.hpp"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace corvalin::platform::sim {

namespace {

using namespace apple_events;

// The members of an event and of an object specifier, as the system keeps them.
constexpr AEKeyword key_address = code("addr");
// These keys both store and find the members of a specifier built by `create_obj_specifier`, which
// `answer_locked` reads back by the same keys.
constexpr AEKeyword key_desired_class = code("want");
constexpr AEKeyword key_container = code("from");
constexpr AEKeyword key_specifier_form = code("form");
constexpr AEKeyword key_selection_data = code("seld");

// Compared byte for byte with the target descriptor's data, so only this exact text addresses
// Music.
constexpr std::string_view music_bundle_id = "com.apple.Music";

constexpr AEEventClass class_core = code("core");
constexpr AEEventID event_get_data = code("getd");
constexpr AEEventClass class_hook = code("hook");
constexpr AEEventID event_play = code("Play");
constexpr AEEventID event_pause = code("Paus");
constexpr AEEventID event_play_pause = code("PlPs");
constexpr FourCharCode property_player_state = code("pPlS");

FourCharCode state_code(MusicPlayerState state) {
  switch (state) {
    case MusicPlayerState::Playing:
      return code("kPSP");
    case MusicPlayerState::Paused:
      return code("kPSp");
    case MusicPlayerState::Stopped:
      return code("kPSS");
    case MusicPlayerState::FastForwarding:
      return code("kPSF");
    case MusicPlayerState::Rewinding:
      return code("kPSR");
  }
  // Reached only for a value outside the enumeration, which is answered as the stopped code.
  return code("kPSS");
}

// The names the world file and the summary use, in the enumerations' order.
constexpr std::string_view permission_names[] = {"granted", "denied", "consent_needed"};
// `describe` indexes these arrays by the enumerator's integer value, and `music_from_json` turns a
// position back into an enumerator, so each new enumerator needs its name at the same position.
constexpr std::string_view state_names[] = {"playing", "paused", "stopped", "fast_forwarding", "rewinding"};

// A code or number as the system stores it: the 32-bit value's own bytes.
template <class Value>
std::string native_bytes(Value value) {
  // The matching in `answer_locked` encodes its constants through this same function, so both
  // sides of a comparison use the host's byte order.
  std::string bytes(sizeof value, '\0');
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

}  // namespace

SimReplyParam reply_number(std::int32_t value) { return {type_sint32, native_bytes(value)}; }
SimReplyParam reply_code(DescType type, FourCharCode value) { return {type, native_bytes(value)}; }

struct SimMusic::Descriptor {
  DescType type = type_null;
  std::string data;
  AEEventClass event_class = 0;  // events and replies
  AEEventID event_id = 0;
  // Parameters of an event or reply, members of an object specifier: copies, never live ones.
  std::map<AEKeyword, std::shared_ptr<const Descriptor>> params;

  // The pointer stays valid only while this descriptor, which owns the member, lives.
  const Descriptor* param(AEKeyword keyword) const {
    auto found = params.find(keyword);
    return found == params.end() ? nullptr : found->second.get();
  }
  // Exact type and exact bytes; no coercion is tried.
  bool holds(DescType wanted_type, std::string_view bytes) const { return type == wanted_type && data == bytes; }
};

SimMusic::SimMusic() = default;
SimMusic::~SimMusic() = default;

AEStatus SimMusic::create_desc(DescType type, const void* data, std::size_t size, AppleEventDescriptor& result) {
  std::lock_guard lock(mutex_);
  // The type is passed so that a CreateDesc failure limited to one descriptor type hits only that
  // type.
  if (auto failure = failure_locked(AppleEventCall::CreateDesc, type)) return *failure;
  // Null data with a size of zero is allowed and gives a descriptor with empty data.
  if (data == nullptr && size > 0) return param_error;
  auto descriptor = std::make_shared<Descriptor>();
  descriptor->type = type;
  if (size > 0) descriptor->data.assign(static_cast<const char*>(data), size);
  result = hand_out_locked(std::move(descriptor));
  return no_error;
}

AEStatus SimMusic::create_apple_event(AEEventClass event_class, AEEventID event_id, const AppleEventDescriptor& target,
                                      std::int16_t /*return_id*/, std::int32_t /*transaction_id*/,
                                      AppleEventDescriptor& result) {
  std::lock_guard lock(mutex_);
  // The return and transaction ids are not used by the simulation.
  if (auto failure = failure_locked(AppleEventCall::CreateAppleEvent)) return *failure;
  // A null target gets through here as an empty descriptor of its type, and then fails the address
  // check of `send_message` with `process_not_found`.
  auto address = value_locked(target);
  if (!address) return param_error;
  auto event = std::make_shared<Descriptor>();
  event->type = type_apple_event;
  event->event_class = event_class;
  event->event_id = event_id;
  event->params[key_address] = std::move(address);
  result = hand_out_locked(std::move(event));
  return no_error;
}

AEStatus SimMusic::create_obj_specifier(DescType desired_class, const AppleEventDescriptor& container,
                                        DescType key_form, const AppleEventDescriptor& key_data, bool dispose_inputs,
                                        AppleEventDescriptor& result) {
  std::lock_guard lock(mutex_);
  if (auto failure = failure_locked(AppleEventCall::CreateObjSpecifier)) return *failure;
  // Both inputs are copied before any disposal below, so the specifier keeps their values once
  // they are released.
  auto from = value_locked(container);
  auto data = value_locked(key_data);
  if (!from || !data) return param_error;
  auto specifier = std::make_shared<Descriptor>();
  specifier->type = type_object_specifier;
  auto want = std::make_shared<Descriptor>();
  want->type = type_type;
  want->data = native_bytes(desired_class);
  auto form = std::make_shared<Descriptor>();
  form->type = type_enumerated;
  form->data = native_bytes(key_form);
  specifier->params[key_desired_class] = std::move(want);
  specifier->params[key_container] = std::move(from);
  specifier->params[key_specifier_form] = std::move(form);
  specifier->params[key_selection_data] = std::move(data);
  if (dispose_inputs) {
    // Only handles actually held are erased and counted as disposed; null or unknown handles are
    // skipped without counting a misuse, unlike in `dispose_desc`.
    for (const AppleEventDescriptor* input : {&container, &key_data}) {
      if (live_.erase(input->data_handle) > 0) ++disposed_;
    }
  }
  result = hand_out_locked(std::move(specifier));
  return no_error;
}

AEStatus SimMusic::put_param_desc(AppleEventDescriptor& event, AEKeyword keyword, const AppleEventDescriptor& value) {
  std::lock_guard lock(mutex_);
  if (auto failure = failure_locked(AppleEventCall::PutParamDesc)) return *failure;
  // The event itself is changed in place, so it must be a held handle. A null handle counts as a
  // misuse here, although `value_locked` accepts one as a value.
  auto found = live_.find(event.data_handle);
  if (found == live_.end()) {
    ++misuses_;
    return param_error;
  }
  auto copy = value_locked(value);
  if (!copy) return param_error;
  found->second->params[keyword] = std::move(copy);
  return no_error;
}

AEStatus SimMusic::send_message(const AppleEventDescriptor& event, AppleEventDescriptor& reply, std::int32_t send_mode,
                                std::int32_t timeout_ticks) {
  std::lock_guard lock(mutex_);
  if (auto failure = failure_locked(AppleEventCall::SendMessage)) return *failure;
  // The checks run in this order: scripted failure, a held event, the address, running, then the
  // permission. Only an event that passes all of them is recorded, and the permission check never
  // prompts.
  auto sent = value_locked(event);
  if (!sent || sent->type != type_apple_event) return param_error;
  const Descriptor* target = sent->param(key_address);
  if (target == nullptr || !addressed_to_music_locked(*target) || !running_) return process_not_found;
  if (permission_ == MusicPermission::Denied) return event_not_permitted;
  if (permission_ == MusicPermission::ConsentNeeded) return would_require_user_consent;
  events_.push_back({code_text(sent->event_class), code_text(sent->event_id), send_mode, timeout_ticks});
  // The reply is a new held descriptor that the caller must dispose, or `live_descriptors` stays
  // above zero.
  reply = hand_out_locked(answer_locked(*sent));
  return no_error;
}

AEStatus SimMusic::get_param_ptr(const AppleEventDescriptor& record, AEKeyword keyword, DescType desired_type,
                                 DescType& actual_type, void* buffer, std::size_t maximum_size,
                                 std::size_t& actual_size) {
  std::lock_guard lock(mutex_);
  if (auto failure = failure_locked(AppleEventCall::GetParamPtr)) return *failure;
  auto read = value_locked(record);
  if (!read) return param_error;
  const Descriptor* param = read->param(keyword);
  if (param == nullptr) return descriptor_not_found;
  if (desired_type != type_wildcard && desired_type != param->type) return coercion_failed;
  actual_type = param->type;
  // The full size is reported even when fewer bytes fit. For example, a four-byte parameter with
  // `maximum_size` 2 copies 2 bytes and reports 4, and a null buffer copies nothing but still
  // reports the size.
  actual_size = param->data.size();
  if (buffer != nullptr) std::memcpy(buffer, param->data.data(), std::min(maximum_size, param->data.size()));
  return no_error;
}

AEStatus SimMusic::dispose_desc(AppleEventDescriptor& descriptor) {
  std::lock_guard lock(mutex_);
  // Disposing a null handle does nothing and returns `no_error` without counting. An unknown
  // handle, such as one disposed twice, counts a misuse, returns `param_error` and leaves the
  // caller's descriptor as it was.
  if (descriptor.data_handle != nullptr) {
    if (live_.erase(descriptor.data_handle) == 0) {
      ++misuses_;
      return param_error;
    }
    ++disposed_;
  }
  // The reset makes a second dispose of the same variable take the null-handle path rather than
  // count a misuse.
  descriptor = AppleEventDescriptor{};
  return no_error;
}

AEStatus SimMusic::determine_permission_to_automate_target(const AppleEventDescriptor& target,
                                                           AEEventClass /*event_class*/, AEEventID /*event_id*/,
                                                           bool ask_user) {
  std::lock_guard lock(mutex_);
  if (auto failure = failure_locked(AppleEventCall::DeterminePermission)) return *failure;
  auto address = value_locked(target);
  if (!address) return param_error;
  // The event class and id are ignored; only the address, running and the permission decide.
  if (!addressed_to_music_locked(*address) || !running_) return process_not_found;
  return permission_status_locked(ask_user);
}

void SimMusic::set_running(bool running) {
  std::lock_guard lock(mutex_);
  running_ = running;
}

bool SimMusic::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void SimMusic::set_permission(MusicPermission permission) {
  std::lock_guard lock(mutex_);
  permission_ = permission;
}

MusicPermission SimMusic::permission() const {
  std::lock_guard lock(mutex_);
  return permission_;
}

void SimMusic::set_player_state(MusicPlayerState state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

MusicPlayerState SimMusic::player_state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// This affects only prompts still to come; an answered prompt has already replaced the permission.
void SimMusic::set_consent_answer(bool grant) {
  std::lock_guard lock(mutex_);
  consent_answer_ = grant;
}

std::uint64_t SimMusic::prompts() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

void SimMusic::fail(AppleEventCall call, AEStatus status, std::optional<DescType> descriptor_type) {
  std::lock_guard lock(mutex_);
  // Failures are appended and `failure_locked` returns the first match in insertion order. For
  // example, failing SendMessage with A and then with B answers A until `clear_failures`.
  failures_.push_back({call, status, descriptor_type});
}

void SimMusic::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

void SimMusic::script_reply(std::optional<std::map<AEKeyword, SimReplyParam>> params) {
  std::lock_guard lock(mutex_);
  // This replaces any earlier script; passing nothing makes Music answer by itself again.
  scripted_reply_ = std::move(params);
}

std::vector<SimMusicEvent> SimMusic::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::uint64_t SimMusic::descriptors_created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

std::uint64_t SimMusic::descriptors_disposed() const {
  std::lock_guard lock(mutex_);
  return disposed_;
}

std::size_t SimMusic::live_descriptors() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

std::uint64_t SimMusic::misuses() const {
  std::lock_guard lock(mutex_);
  return misuses_;
}

std::string SimMusic::describe() const {
  std::lock_guard lock(mutex_);
  std::ostringstream out;
  out << "music: ";
  if (running_) {
    // The player state is shown only while Music runs.
    out << "running, " << state_names[static_cast<int>(state_)];
  } else {
    out << "not running";
  }
  out << ", Automation " << permission_names[static_cast<int>(permission_)];
  return out.str();
}

// Calls other than CreateDesc pass the default type of 0, so a failure limited to a descriptor
// type matches them only if that type is 0.
std::optional<AEStatus> SimMusic::failure_locked(AppleEventCall call, DescType descriptor_type) const {
  for (const Failure& failure : failures_) {
    if (failure.call != call) continue;
    if (failure.descriptor_type && *failure.descriptor_type != descriptor_type) continue;
    return failure.status;
  }
  return std::nullopt;
}

// Each call gets its own empty descriptor of the handle's type for a null handle, without counting
// a misuse.
std::shared_ptr<const SimMusic::Descriptor> SimMusic::value_locked(const AppleEventDescriptor& descriptor) {
  if (descriptor.data_handle == nullptr) {
    auto null = std::make_shared<Descriptor>();
    null->type = descriptor.descriptor_type;
    return null;
  }
  auto found = live_.find(descriptor.data_handle);
  if (found == live_.end()) {
    ++misuses_;
    return nullptr;
  }
  // The copy shares its members' const descriptors. A later `put_param_desc` on the original
  // replaces entries in the original's own map, so the copy does not change.
  return std::make_shared<const Descriptor>(*found->second);
}

AppleEventDescriptor SimMusic::hand_out_locked(std::shared_ptr<Descriptor> descriptor) {
  // The handle is the descriptor's address and stays valid until `live_` erases it.
  AppleEventDescriptor handed{descriptor->type, descriptor.get()};
  live_.emplace(descriptor.get(), std::move(descriptor));
  ++created_;
  return handed;
}

bool SimMusic::addressed_to_music_locked(const Descriptor& target) const {
  return target.holds(type_application_bundle_id, music_bundle_id);
}

AEStatus SimMusic::permission_status_locked(bool ask_user) {
  // A prompt happens only with `ask_user` while consent is needed, and its answer replaces the
  // permission for good, so later calls never prompt again.
  if (permission_ == MusicPermission::ConsentNeeded && ask_user) {
    ++prompts_;
    permission_ = consent_answer_ ? MusicPermission::Granted : MusicPermission::Denied;
  }
  switch (permission_) {
    case MusicPermission::Granted:
      return no_error;
    case MusicPermission::Denied:
      return event_not_permitted;
    case MusicPermission::ConsentNeeded:
      return would_require_user_consent;
  }
  // Reached only for a value outside the enumeration.
  return event_not_permitted;
}

std::shared_ptr<SimMusic::Descriptor> SimMusic::answer_locked(const Descriptor& event) {
  auto reply = std::make_shared<Descriptor>();
  reply->type = type_apple_event;
  reply->event_class = code("aevt");
  reply->event_id = code("ansr");
  auto put = [&](AEKeyword keyword, SimReplyParam value) {
    auto param = std::make_shared<Descriptor>();
    param->type = value.type;
    param->data = std::move(value.bytes);
    reply->params[keyword] = std::move(param);
  };
  // A scripted reply is built fresh for each event from the stored parameters and returns before
  // any state change.
  if (scripted_reply_) {
    for (const auto& [keyword, value] : *scripted_reply_) put(keyword, value);
    return reply;
  }

  if (event.event_class == class_core && event.event_id == event_get_data) {
    // Only the player state property of the application itself is known here.
    const Descriptor* object = event.param(key_direct_object);
    // The direct object must have this exact shape: a specifier for a property, by property id,
    // naming the player state, whose container is a null descriptor. Any other shape answers with
    // `no_such_object` in the reply, while `send_message` itself still returns `no_error`.
    const bool player_state = object != nullptr && object->type == type_object_specifier &&
                              object->param(key_desired_class) &&
                              object->param(key_desired_class)->holds(type_type, native_bytes(class_property)) &&
                              object->param(key_specifier_form) &&
                              object->param(key_specifier_form)->holds(type_enumerated, native_bytes(form_property_id)) &&
                              object->param(key_selection_data) &&
                              object->param(key_selection_data)->holds(type_type, native_bytes(property_player_state)) &&
                              object->param(key_container) && object->param(key_container)->type == type_null;
    if (player_state) {
      put(key_direct_object, reply_code(type_enumerated, state_code(state_)));
    } else {
      put(key_error_number, reply_number(no_such_object));
    }
    return reply;
  }

  // Computed before any change: PlPs pauses from Playing, FastForwarding or Rewinding, and plays
  // from Paused or Stopped.
  const bool playing = state_ == MusicPlayerState::Playing || state_ == MusicPlayerState::FastForwarding ||
                       state_ == MusicPlayerState::Rewinding;
  if (event.event_class == class_hook && event.event_id == event_play) {
    state_ = MusicPlayerState::Playing;
  } else if (event.event_class == class_hook && event.event_id == event_pause) {
    state_ = MusicPlayerState::Paused;
  } else if (event.event_class == class_hook && event.event_id == event_play_pause) {
    state_ = playing ? MusicPlayerState::Paused : MusicPlayerState::Playing;
  } else {
    // The state is left unchanged and the error goes in the reply; `send_message` has already
    // recorded the event and still returns `no_error`.
    put(key_error_number, reply_number(event_not_handled));
  }
  return reply;
}

Result<std::shared_ptr<SimMusic>, std::string> music_from_json(const nlohmann::json& section) {
  auto fail = [](std::string what) { return make_unexpected("music: " + std::move(what)); };
  if (!section.is_object()) return fail("the section is an object");
  auto music = std::make_shared<SimMusic>();
  // Running is set before the keys are read, so a section without "running" gives a running Music.
  music->set_running(true);
  // The position of `value` among `names`, or nothing.
  auto pick = [](const nlohmann::json& value, const auto& names) -> std::optional<int> {
    if (!value.is_string()) return std::nullopt;
    const auto found = std::find(std::begin(names), std::end(names), value.get<std::string>());
    if (found == std::end(names)) return std::nullopt;
    return static_cast<int>(found - std::begin(names));
  };
  // The first bad key returns an error and no Music. A "running" whose value is not a boolean
  // falls through to the unknown-or-mistyped message.
  for (const auto& [key, value] : section.items()) {
    if (key == "running" && value.is_boolean()) {
      music->set_running(value.get<bool>());
    } else if (key == "permission") {
      const auto permission = pick(value, permission_names);
      if (!permission) return fail("\"permission\" is one of \"granted\", \"denied\", \"consent_needed\"");
      music->set_permission(static_cast<MusicPermission>(*permission));
    } else if (key == "state") {
      const auto state = pick(value, state_names);
      if (!state) {
        return fail("\"state\" is one of \"playing\", \"paused\", \"stopped\", \"fast_forwarding\", \"rewinding\"");
      }
      music->set_player_state(static_cast<MusicPlayerState>(*state));
    } else {
      return fail("unknown or mistyped key " + key);
    }
  }
  return music;
}

}  // namespace corvalin::platform::sim

/*
 * Drives Music through an AppleEvents interface. It builds an event addressed by Music's bundle id
 * and sends it with a fixed mode and time-out. A non-zero status, or an error number in the reply,
 * becomes a MediaError. music_player_state asks for the player-state property through an object
 * specifier and maps the enumerated answer to a PlaybackStatus; send_music_event sends any event
 * given as two four-character texts. Each descriptor lives in an OwnedDescriptor, so every return
 * path disposes what was made, and AppleEventsMusic offers the three calls as MusicControl over a
 * shared AppleEvents.
 */
#include "core/media/macos/music.hpp"

#include <string>

namespace corvalin::media::macos {

namespace {

using namespace platform::apple_events;
using platform::AEStatus;
using platform::AppleEventDescriptor;
using platform::AppleEvents;
using platform::DescType;
using platform::FourCharCode;

constexpr FourCharCode class_core = code("core");
constexpr FourCharCode event_get_data = code("getd");
constexpr FourCharCode property_player_state = code("pPlS");

// A descriptor this code made, disposed when it goes out of scope (a null one harmlessly).
class OwnedDescriptor {
 public:
  explicit OwnedDescriptor(AppleEvents& events) : events_(events) {}
  ~OwnedDescriptor() { (void)events_.dispose_desc(descriptor_); }
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  // Copying is deleted so no two objects dispose the same descriptor.
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;

  // A reference, so the create calls fill the owned descriptor in place.
  AppleEventDescriptor& get() { return descriptor_; }

 private:
  // A reference: the AppleEvents must outlive the descriptor, as the function parameter it comes
  // from does in each caller.
  AppleEvents& events_;
  AppleEventDescriptor descriptor_;
};

// no_error becomes success; every other status is mapped by music_error.
Result<void, MediaError> checked(AEStatus status) {
  if (status == no_error) return {};
  return make_unexpected(music_error(status));
}

// Unlike music_error, this never yields Unavailable: any status, permission ones included, becomes
// Platform text carrying the code.
MediaError state_unavailable(AEStatus status) {
  return MediaError::Platform{"Music state unavailable (" + std::to_string(status) + ")"};
}

AEStatus make_music_address(AppleEvents& events, OwnedDescriptor& address) {
  // The address is the bundle id's bytes, sized from the view, with no terminator.
  return events.create_desc(type_application_bundle_id, music_bundle_id.data(), music_bundle_id.size(), address.get());
}

// An event of this class and id addressed to Music.
Result<void, MediaError> build_event(AppleEvents& events, FourCharCode event_class, FourCharCode event_id,
                                     OwnedDescriptor& event) {
  // The address lives only for this function; the event itself is owned by the caller's
  // descriptor.
  OwnedDescriptor address(events);
  if (auto made = checked(make_music_address(events, address)); !made) return made;
  return checked(events.create_apple_event(event_class, event_id, address.get(), auto_generate_return_id,
                                           any_transaction_id, event.get()));
}

// Sends the event and checks the error number Music may have put into its reply.
Result<void, MediaError> send_event(AppleEvents& events, OwnedDescriptor& event, OwnedDescriptor& reply) {
  if (auto sent = checked(events.send_message(event.get(), reply.get(), music_send_mode, music_timeout_ticks)); !sent) {
    return sent;
  }
  std::int32_t error_number = 0;
  DescType actual_type = 0;
  std::size_t actual_size = 0;
  // Music may put an error number into an otherwise successful reply; it is read as a signed
  // 32-bit value.
  const AEStatus read = events.get_param_ptr(reply.get(), key_error_number, type_sint32, actual_type, &error_number,
                                             sizeof error_number, actual_size);
  // No error number in the reply means success.
  if (read == descriptor_not_found) return {};
  if (read != no_error) return make_unexpected(music_error(read));
  // A value of the wrong size is reported as a coercion failure instead of being trusted.
  if (actual_size != sizeof error_number) return make_unexpected(music_error(coercion_failed));
  // A reply error number of 0 is success; any other is mapped like a call status, so one matching
  // "not permitted" becomes Unavailable.
  return checked(error_number);
}

}  // namespace

MediaError music_error(AEStatus status) {
  switch (status) {
    case event_not_permitted:
    case would_require_user_consent:
    case process_not_found:
      return MediaError::Unavailable{};
    default:
      return MediaError::Platform{"Music Apple Events error (" + std::to_string(status) + ")"};
  }
}

std::int32_t music_automation_permission(AppleEvents& events, bool ask_user) {
  OwnedDescriptor address(events);
  // When the address cannot be made, param_error is returned in place of a permission status;
  // otherwise the check's status passes through unchanged.
  if (make_music_address(events, address) != no_error) return param_error;
  // Wildcards ask about any event class and id sent to Music.
  return events.determine_permission_to_automate_target(address.get(), type_wildcard, type_wildcard, ask_user);
}

Result<PlaybackStatus, MediaError> music_player_state(AppleEvents& events) {
  // Declared in the order they are made; all are disposed on return.
  OwnedDescriptor event(events);
  OwnedDescriptor property(events);
  OwnedDescriptor specifier(events);
  OwnedDescriptor reply(events);

  if (auto built = build_event(events, class_core, event_get_data, event); !built) return make_unexpected(built.error());
  // Codes are stored as the system keeps them: the 32-bit value's own bytes.
  const FourCharCode property_id = property_player_state;
  // The property descriptor holds the four-character code as a value of type type_type.
  if (auto made = checked(events.create_desc(type_type, &property_id, sizeof property_id, property.get())); !made) {
    return make_unexpected(made.error());
  }
  const AppleEventDescriptor application{};  // the null container: Music itself
  // dispose_inputs is false because property is an OwnedDescriptor disposed on return; letting the
  // call dispose it as well would dispose it twice.
  if (auto made = checked(events.create_obj_specifier(class_property, application, form_property_id, property.get(),
                                                      /*dispose_inputs=*/false, specifier.get()));
      !made) {
    return make_unexpected(made.error());
  }
  // The specifier becomes the event's direct object, naming the property to fetch.
  if (auto put = checked(events.put_param_desc(event.get(), key_direct_object, specifier.get())); !put) {
    return make_unexpected(put.error());
  }
  if (auto sent = send_event(events, event, reply); !sent) return make_unexpected(sent.error());

  FourCharCode state = 0;
  DescType actual_type = 0;
  std::size_t actual_size = 0;
  const AEStatus read =
      events.get_param_ptr(reply.get(), key_direct_object, type_enumerated, actual_type, &state, sizeof state, actual_size);
  // Reply reading uses state_unavailable, while build and send failures above keep music_error's
  // mapping.
  if (read != no_error) return make_unexpected(state_unavailable(read));
  if (actual_size != sizeof state) return make_unexpected(state_unavailable(coercion_failed));

  switch (state) {
    case code("kPSP"):  // playing
    case code("kPSF"):  // fast forwarding
    case code("kPSR"):  // rewinding
      return PlaybackStatus::Playing;
    case code("kPSp"):
      return PlaybackStatus::Paused;
    case code("kPSS"):
      return PlaybackStatus::Stopped;
    // A readable but unknown state is Unavailable, not Platform.
    default:
      return make_unexpected(MediaError::Unavailable{});
  }
}

Result<void, MediaError> send_music_event(AppleEvents& events, std::string_view event_class,
                                          std::string_view event_id) {
  const auto class_code = code_from_text(event_class);
  const auto id_code = code_from_text(event_id);
  // A class or id that code_from_text rejects goes through music_error as param_error, without
  // building any event.
  if (!class_code || !id_code) return make_unexpected(music_error(param_error));
  OwnedDescriptor event(events);
  OwnedDescriptor reply(events);
  if (auto built = build_event(events, *class_code, *id_code, event); !built) return built;
  // Only the reply's error number is inspected; anything else in the reply is ignored and
  // disposed.
  return send_event(events, event, reply);
}

namespace {

class AppleEventsMusic final : public MusicControl {
 public:
  explicit AppleEventsMusic(std::shared_ptr<AppleEvents> events) : events_(std::move(events)) {}

  std::int32_t automation_permission(bool ask_user) override {
    return music_automation_permission(*events_, ask_user);
  }
  Result<PlaybackStatus, MediaError> player_state() override { return music_player_state(*events_); }
  Result<void, MediaError> send_event(std::string_view event_class, std::string_view event_id) override {
    return send_music_event(*events_, event_class, event_id);
  }

 private:
  // Shared ownership keeps the AppleEvents alive as long as this control exists.
  std::shared_ptr<AppleEvents> events_;
};

}  // namespace

std::shared_ptr<MusicControl> apple_events_music(std::shared_ptr<AppleEvents> events) {
  return std::make_shared<AppleEventsMusic>(std::move(events));
}

}  // namespace corvalin::media::macos

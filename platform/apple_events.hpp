#pragma once

// The Apple Event calls (CoreServices) the agent makes to drive Apple Music, and nothing more.
//
// An Apple Event descriptor is a typed block of data held by the system: a type code and an
// opaque handle. Descriptors are made (plain data, an event, an object specifier), filled (a
// parameter put into an event), sent (the event, which yields a reply descriptor), read (a
// parameter of the reply copied into a buffer) and disposed; whoever made a descriptor disposes it.
// Every call answers with a status: 0 for success, otherwise a negative system error code.
//
// On macOS the calls forward to AECreateDesc, AECreateAppleEvent, CreateObjSpecifier,
// AEPutParamDesc, AESendMessage, AEGetParamPtr, AEDisposeDesc and
// AEDeterminePermissionToAutomateTarget; on Linux the simulated Music (platform/sim/music.hpp)
// answers them. Implementations are thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvalin::platform {

using AEStatus = std::int32_t;  // OSErr / OSStatus
using FourCharCode = std::uint32_t;
using DescType = FourCharCode;
using AEKeyword = FourCharCode;
using AEEventClass = FourCharCode;
using AEEventID = FourCharCode;

namespace apple_events {

// Four ASCII characters packed big-endian into a code ("hook" -> 0x686F6F6B); nothing for a text
// of another length.
constexpr std::optional<FourCharCode> code_from_text(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  FourCharCode code = 0;
  for (const char c : text) code = (code << 8) | static_cast<unsigned char>(c);
  return code;
}

consteval FourCharCode code(const char (&text)[5]) { return *code_from_text(std::string_view(text, 4)); }

// The four characters of a code.
inline std::string code_text(FourCharCode code) {
  return {static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
          static_cast<char>(code)};
}

// Descriptor types.
inline constexpr DescType type_null = code("null");                       // no data
inline constexpr DescType type_application_bundle_id = code("bund");      // an application's bundle identifier
inline constexpr DescType type_type = code("type");                       // a four-character code
inline constexpr DescType type_enumerated = code("enum");                 // an enumerated value (4 bytes)
inline constexpr DescType type_sint32 = code("long");                     // a signed 32-bit integer
inline constexpr DescType type_wildcard = code("****");                   // any type, any event
inline constexpr DescType type_object_specifier = code("obj ");
inline constexpr DescType type_apple_event = code("aevt");

// Parameters of an event or a reply.
inline constexpr AEKeyword key_direct_object = code("----");
inline constexpr AEKeyword key_error_number = code("errn");

// Object specifiers: a property of the container, chosen by its property id.
inline constexpr DescType class_property = code("prop");
inline constexpr DescType form_property_id = code("prop");

// AECreateAppleEvent: let the system choose the return id; no transaction.
inline constexpr std::int16_t auto_generate_return_id = -1;
inline constexpr std::int32_t any_transaction_id = 0;

// AESendMessage modes (combined by or).
inline constexpr std::int32_t send_wait_reply = 0x3;
inline constexpr std::int32_t send_never_interact = 0x10;
inline constexpr std::int32_t send_do_not_prompt_for_user_consent = 0x20000;

// Status codes.
inline constexpr AEStatus no_error = 0;
inline constexpr AEStatus param_error = -50;                  // paramErr
inline constexpr AEStatus process_not_found = -600;           // procNotFound: the application does not run
inline constexpr AEStatus coercion_failed = -1700;            // errAECoercionFail
inline constexpr AEStatus descriptor_not_found = -1701;       // errAEDescNotFound
inline constexpr AEStatus event_not_handled = -1708;          // errAEEventNotHandled
inline constexpr AEStatus timed_out = -1712;                  // errAETimeout
inline constexpr AEStatus no_such_object = -1728;             // errAENoSuchObject
inline constexpr AEStatus event_not_permitted = -1743;        // errAEEventNotPermitted
inline constexpr AEStatus would_require_user_consent = -1744;  // errAEEventWouldRequireUserConsent

}  // namespace apple_events

// A descriptor as the system hands it out (AEDesc). A null descriptor has the type "null" and no
// handle; disposing one is harmless.
struct AppleEventDescriptor {
  DescType descriptor_type = apple_events::type_null;
  void* data_handle = nullptr;  // owned by the implementation; meaningful only to it
};

class AppleEvents {
 public:
  virtual ~AppleEvents() = default;

  // AECreateDesc: a descriptor of `type` holding a copy of `size` bytes from `data`.
  virtual AEStatus create_desc(DescType type, const void* data, std::size_t size, AppleEventDescriptor& result) = 0;

  // AECreateAppleEvent: an event of this class and id addressed to `target` (a copy is kept).
  virtual AEStatus create_apple_event(AEEventClass event_class, AEEventID event_id, const AppleEventDescriptor& target,
                                      std::int16_t return_id, std::int32_t transaction_id,
                                      AppleEventDescriptor& result) = 0;

  // CreateObjSpecifier: the object of `desired_class` inside `container`, chosen by `key_form`
  // with `key_data`. Without `dispose_inputs` the caller keeps (and disposes) the inputs.
  virtual AEStatus create_obj_specifier(DescType desired_class, const AppleEventDescriptor& container,
                                        DescType key_form, const AppleEventDescriptor& key_data, bool dispose_inputs,
                                        AppleEventDescriptor& result) = 0;

  // AEPutParamDesc: puts a copy of `value` into the event under `keyword`.
  virtual AEStatus put_param_desc(AppleEventDescriptor& event, AEKeyword keyword,
                                  const AppleEventDescriptor& value) = 0;

  // AESendMessage: sends the event and, with a reply awaited, makes `reply` (which the caller
  // disposes). `timeout_ticks` in sixtieths of a second.
  virtual AEStatus send_message(const AppleEventDescriptor& event, AppleEventDescriptor& reply, std::int32_t send_mode,
                                std::int32_t timeout_ticks) = 0;

  // AEGetParamPtr: copies the parameter `keyword` of an event or reply, coerced to `desired_type`,
  // into `buffer` (at most `maximum_size` bytes); `actual_size` is the size of the whole value,
  // which may exceed the buffer.
  virtual AEStatus get_param_ptr(const AppleEventDescriptor& record, AEKeyword keyword, DescType desired_type,
                                 DescType& actual_type, void* buffer, std::size_t maximum_size,
                                 std::size_t& actual_size) = 0;

  // AEDisposeDesc: releases the descriptor and makes it a null descriptor.
  virtual AEStatus dispose_desc(AppleEventDescriptor& descriptor) = 0;

  // AEDeterminePermissionToAutomateTarget: whether the agent may send `target` events of this
  // class and id (the wildcard type for any); only with `ask_user` may the system ask the user.
  virtual AEStatus determine_permission_to_automate_target(const AppleEventDescriptor& target,
                                                           AEEventClass event_class, AEEventID event_id,
                                                           bool ask_user) = 0;
};

}  // namespace corvalin::platform

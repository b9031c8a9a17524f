#pragma once

// The Core Foundation values the agent reads from the window list and from Accessibility, as plain
// data: strings (kept as UTF-16 code units, as Core Foundation keeps them), numbers, URLs,
// booleans, arrays and opaque objects (Accessibility elements). Which alternative a value holds is
// its type (CFGetTypeID); copying a value or an object reference retains it, dropping it releases
// it (CFRetain/CFRelease).
//
// On macOS these wrap the CFTypeRef the system hands out; on Linux they are the values themselves,
// built by the simulated Mac.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvalin::platform::cf {

// A CFString.
struct String {
  std::u16string utf16;
  bool operator==(const String&) const = default;
};

// A CFNumber: an integer or a floating-point value.
struct Number {
  std::variant<std::int64_t, double> value;
  bool operator==(const Number&) const = default;
};

// A CFURL, of which the agent reads only its string form (CFURLGetString).
struct Url {
  String string;
  bool operator==(const Url&) const = default;
};

// A reference-counted object of a type the agent does not look into (an Accessibility element).
class Object {
 public:
  virtual ~Object() = default;
};
using ObjectRef = std::shared_ptr<const Object>;

struct Value;
using Array = std::vector<Value>;  // a CFArray

struct Value {
  std::variant<String, Number, Url, bool, Array, ObjectRef> held;
};

// A CFString from UTF-8 text (invalid sequences become U+FFFD).
String string_from_utf8(std::string_view text);

// The string as UTF-8; nothing when it holds an unpaired surrogate.
std::optional<std::string> to_utf8(const String& string);

// CFStringGetCString with the UTF-8 encoding: writes the text and a terminating zero into the
// buffer and answers true; answers false when the string cannot be converted or does not fit the
// buffer with its terminating zero.
bool get_c_string(const String& string, std::span<char> buffer);

// CFNumberGetValue for a signed 32-bit integer: nothing when the value does not convert exactly
// (a fraction, or out of range).
std::optional<std::int32_t> get_int32(const Number& number);

}  // namespace corvalin::platform::cf

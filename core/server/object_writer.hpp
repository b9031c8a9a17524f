#pragma once

// Compact JSON text written member by member into one buffer, in the order the writer is told:
// no white space, strings with the standard escapes, non-ASCII characters as their UTF-8 bytes.
// Written by hand rather than through nlohmann's writer because the volume level must come out as
// the shortest text of a 32-bit float, which nlohmann's double printer does not promise, and
// because each message is built straight into the one buffer that is sent.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace corvalin::server {

// How an optional member without value is written.
enum class Absent {
  Omitted,  // left out
  Null,     // written as null
};

// A JSON string: quotation mark and reverse solidus escaped, \b \f \n \r \t, other control
// characters as \u00xx (lower-case hexadecimal), everything else as its bytes. Bytes that are not
// UTF-8 are written as U+FFFD, so that the text stays valid UTF-8.
void write_string(std::string& out, std::string_view text);

// The shortest decimal text that reads back as the same 32-bit float, always with a fraction or an
// exponent (1.0, 0.5, 0.0, 0.000001, 1e-7, 22531205000.0); null when the value is not finite.
void write_float32(std::string& out, float value);

class ArrayWriter;

// Writes the members of one object; the braces belong to whoever opened it.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) {}
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  void text(std::string_view name, std::string_view value);
  void boolean(std::string_view name, bool value);
  void integer(std::string_view name, std::uint64_t value);
  void float32(std::string_view name, float value);
  void null(std::string_view name);

  // A text, boolean or unsigned integer that may be absent.
  template <class T>
  void optional(std::string_view name, const std::optional<T>& value, Absent absent) {
    if (value) {
      if constexpr (std::is_same_v<T, std::string>) {
        text(name, *value);
      } else if constexpr (std::is_same_v<T, bool>) {
        boolean(name, *value);
      } else {
        static_assert(std::is_unsigned_v<T>, "optional members are texts, booleans or unsigned integers");
        integer(name, *value);
      }
    } else if (absent == Absent::Null) {
      null(name);
    }
  }

  // A nested object whose members `write(ObjectWriter&)` writes.
  template <class F>
  void object(std::string_view name, F&& write);

  // An array whose elements `write(ArrayWriter&)` writes.
  template <class F>
  void array(std::string_view name, F&& write);

 private:
  void name(std::string_view name);

  std::string& out_;
  bool first_ = true;
};

// Writes the elements of one array; the brackets belong to whoever opened it.
class ArrayWriter {
 public:
  explicit ArrayWriter(std::string& out) : out_(out) {}
  ArrayWriter(const ArrayWriter&) = delete;
  ArrayWriter& operator=(const ArrayWriter&) = delete;

  void text(std::string_view value);

  // An object element whose members `write(ObjectWriter&)` writes.
  template <class F>
  void object(F&& write);

 private:
  void separate();

  std::string& out_;
  bool first_ = true;
};

namespace detail {

// "{", the members, "}".
template <class F>
void write_braced(std::string& out, F&& write) {
  out += '{';
  ObjectWriter members(out);
  write(members);
  out += '}';
}

}  // namespace detail

template <class F>
void ObjectWriter::object(std::string_view name, F&& write) {
  this->name(name);
  detail::write_braced(out_, write);
}

template <class F>
void ObjectWriter::array(std::string_view name, F&& write) {
  this->name(name);
  out_ += '[';
  ArrayWriter elements(out_);
  write(elements);
  out_ += ']';
}

template <class F>
void ArrayWriter::object(F&& write) {
  separate();
  detail::write_braced(out_, write);
}

// One whole object as text, built in a buffer that starts with room for `capacity` bytes.
template <class F>
std::string write_object(F&& write, std::size_t capacity = 128) {
  std::string out;
  out.reserve(capacity);
  detail::write_braced(out, write);
  return out;
}

}  // namespace corvalin::server

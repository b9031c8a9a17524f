#pragma once

// The strict JSON reader: the event layer under the typed records of json_record.hpp.
//
// nlohmann's SAX parser reads the text (it alone would silently take duplicate keys); its events
// go to a stack of sinks, one per value being read, each of which knows what its value must be
// and refuses anything else at once with an error in the standard form (json_error.hpp). Reading
// stops at the first error, so errors come in the order the text holds them. Values can also be
// kept aside on a tape and read later, without places, once it is known what they must be (the
// members of an object whose "type" member decides its shape).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_error.hpp"
#include "support/result.hpp"

namespace corvalin::support::json {

enum class Kind : std::uint8_t {
  Null,
  Bool,
  Unsigned,  // an integer from 0 to 2^64-1
  Signed,    // a negative integer from -2^63
  Float,     // a number with fraction or exponent, and -0
  BigInteger,  // an integer beyond both ranges: `text` holds it as written, `float_value` its nearest double
  String,
  BeginObject,
  Key,
  EndObject,
  BeginArray,
  EndArray,
};

// One step of reading a value.
struct Event {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string* text = nullptr;  // String, Key and BigInteger; the sink may move the text out
  // The token's byte offsets in the text being read (unused for content read from a tape).
  std::size_t start = 0;
  std::size_t end = 0;

  bool is_scalar() const { return kind <= Kind::String; }
};

// How a received value is named in "invalid type" errors: integer `5`, string "x", map, ...
std::string unexpected_text(const Event& event);

using Status = Result<void, ReadError>;

// What sinks raise their errors through: it places them in the text being read, or leaves them
// without place while content from a tape is read.
class Reader {
 public:
  // Reading text.
  explicit Reader(std::string_view text) : text_(text), positioned_(true) {}
  // Reading a tape.
  Reader() = default;

  bool positioned() const { return positioned_; }

  // Placed at byte offset `index` (see position_of).
  ReadError error_at(std::size_t index, std::string message) const;
  // Just past the event's token: a scalar just read, a key, a closing bracket.
  ReadError after(const Event& event, std::string message) const { return error_at(event.end, std::move(message)); }
  // On the first byte of the event's token.
  ReadError on(const Event& event, std::string message) const { return error_at(event.start + 1, std::move(message)); }
  // Past a key and the white space after it.
  ReadError after_key(const Event& key, std::string message) const;
  // "invalid type: ..., expected ...", placed past a scalar and before an opening bracket.
  ReadError invalid_type(const Event& event, std::string_view expected) const;
  // "invalid value: ..., expected ..." for a scalar.
  ReadError invalid_value(const Event& event, std::string_view unexpected, std::string_view expected) const {
    return after(event, json::invalid_value(unexpected, expected));
  }

 private:
  std::string_view text_;
  bool positioned_ = false;
};

class Sink;
using SinkPtr = std::unique_ptr<Sink>;

// Receives the events of one value. A scalar value is one call of begin; a container is begin,
// then member (objects: per key, giving the sink for that member's value) or element (arrays:
// per element, giving its sink), and end.
class Sink {
 public:
  virtual ~Sink() = default;

  // The value's first event: a scalar, BeginObject or BeginArray.
  [[nodiscard]] virtual Status begin(Reader& reader, Event& event) = 0;
  // In an object this sink began: the next member's key.
  [[nodiscard]] virtual Result<SinkPtr, ReadError> member(Reader& reader, Event& key);
  // In an array this sink began: the next element, whose first event is `first`.
  [[nodiscard]] virtual Result<SinkPtr, ReadError> element(Reader& reader, const Event& first);
  // EndObject or EndArray of the container this sink began.
  [[nodiscard]] virtual Status end(Reader& reader, const Event& event);
};

// Takes any value and keeps nothing of it.
class SkipSink final : public Sink {
 public:
  Status begin(Reader&, Event&) override { return {}; }
  Result<SinkPtr, ReadError> member(Reader&, Event&) override { return std::make_unique<SkipSink>(); }
  Result<SinkPtr, ReadError> element(Reader&, const Event&) override { return std::make_unique<SkipSink>(); }
  Status end(Reader&, const Event&) override { return {}; }
};

// Values kept aside as their events, to be read once into a sink.
class Tape {
 public:
  // Keeps the event; takes its text.
  void record(Event& event);
  bool empty() const { return entries_.empty(); }

 private:
  friend Status replay(Tape& tape, Sink& root);
  struct Entry {
    Kind kind;
    bool boolean;
    std::uint64_t unsigned_value;
    std::int64_t signed_value;
    double float_value;
    std::string text;
  };
  std::vector<Entry> entries_;
};

// Records every event of one value on a tape.
class TapeSink final : public Sink {
 public:
  explicit TapeSink(Tape& tape) : tape_(tape) {}
  Status begin(Reader&, Event& event) override;
  Result<SinkPtr, ReadError> member(Reader&, Event& key) override;
  Result<SinkPtr, ReadError> element(Reader&, const Event&) override;
  Status end(Reader&, const Event& event) override;

 private:
  Tape& tape_;
};

// Containers nested this deep are refused with "recursion limit exceeded", skipped values and values
// kept on a tape included: text from outside cannot make reading take unbounded time or memory.
inline constexpr std::size_t max_depth = 128;

// Reads the text's one value into `root`; only white space may follow it. Errors carry places.
[[nodiscard]] Status read_text(std::string_view text, Sink& root);

// Reads the one value recorded on the tape into `root`; errors carry no place. Takes the tape's
// texts.
[[nodiscard]] Status replay(Tape& tape, Sink& root);

}  // namespace corvalin::support::json

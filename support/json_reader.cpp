#include "support/json_reader.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "support/check.hpp"
#include "support/json_syntax.hpp"

namespace corvalin::support::json {

std::string unexpected_text(const Event& event) {
  switch (event.kind) {
    case Kind::Null: return std::string(unexpected::null);
    case Kind::Bool: return unexpected::boolean(event.boolean);
    case Kind::Unsigned: return unexpected::unsigned_integer(event.unsigned_value);
    case Kind::Signed: return unexpected::signed_integer(event.signed_value);
    case Kind::Float: return unexpected::floating(event.float_value);
    case Kind::BigInteger: return "integer `" + (event.text != nullptr ? *event.text : std::string()) + "`";
    case Kind::String: return unexpected::string(event.text != nullptr ? *event.text : std::string());
    case Kind::BeginObject: return std::string(unexpected::map);
    case Kind::BeginArray: return std::string(unexpected::sequence);
    case Kind::Key:
    case Kind::EndObject:
    case Kind::EndArray: break;
  }
  return "value";
}

ReadError Reader::error_at(std::size_t index, std::string message) const {
  if (!positioned_) return {std::move(message), std::nullopt};
  return {std::move(message), position_of(text_, index)};
}

ReadError Reader::after_key(const Event& key, std::string message) const {
  return error_at(positioned_ ? syntax::skip_whitespace(text_, key.end) : 0, std::move(message));
}

ReadError Reader::invalid_type(const Event& event, std::string_view expected) const {
  return error_at(event.is_scalar() ? event.end : event.start, json::invalid_type(unexpected_text(event), expected));
}

Result<SinkPtr, ReadError> Sink::member(Reader&, Event&) { fatal("json sink: began an object it cannot read"); }

Result<SinkPtr, ReadError> Sink::element(Reader&, const Event&) { fatal("json sink: began an array it cannot read"); }

Status Sink::end(Reader&, const Event&) { fatal("json sink: ended a container it never began"); }

void Tape::record(Event& event) {
  entries_.push_back({event.kind, event.boolean, event.unsigned_value, event.signed_value, event.float_value,
                      event.text != nullptr ? std::move(*event.text) : std::string()});
}

Status TapeSink::begin(Reader&, Event& event) {
  tape_.record(event);
  return {};
}

Result<SinkPtr, ReadError> TapeSink::member(Reader&, Event& key) {
  tape_.record(key);
  return std::make_unique<TapeSink>(tape_);
}

Result<SinkPtr, ReadError> TapeSink::element(Reader&, const Event&) { return std::make_unique<TapeSink>(tape_); }

Status TapeSink::end(Reader&, const Event& event) {
  Event copy = event;
  copy.text = nullptr;
  tape_.record(copy);
  return {};
}

namespace {

// Hands each event to the sink of the value it belongs to: a stack with one frame per value being
// read, the value the text starts with at the bottom.
class Driver {
 public:
  Driver(Reader& reader, Sink& root) : reader_(reader) { frames_.push_back({&root, nullptr}); }

  // A scalar, BeginObject or BeginArray.
  Status value(Event& event) {
    CORVALIN_CHECK(!frames_.empty(), "json: a value after the end of the value read");
    if (frames_.back().open) {  // the next element of an array
      auto child = frames_.back().sink->element(reader_, event);
      if (!child) return make_unexpected(std::move(child.error()));
      push(std::move(*child));
    }
    Frame& top = frames_.back();
    if (auto status = top.sink->begin(reader_, event); !status) return status;
    if (event.is_scalar()) {
      pop();
      return {};
    }
    top.open = true;
    if (++depth_ >= max_depth) return make_unexpected(reader_.on(event, std::string(syntax::recursion_limit_exceeded)));
    return {};
  }

  Status key(Event& event) {
    CORVALIN_CHECK(!frames_.empty() && frames_.back().open, "json: a key outside an object");
    auto child = frames_.back().sink->member(reader_, event);
    if (!child) return make_unexpected(std::move(child.error()));
    push(std::move(*child));
    return {};
  }

  Status end(const Event& event) {
    CORVALIN_CHECK(!frames_.empty() && frames_.back().open, "json: an end outside a container");
    Status status = frames_.back().sink->end(reader_, event);
    pop();
    return status;
  }

 private:
  struct Frame {
    Sink* sink;
    SinkPtr owned;
    bool open = false;  // a container whose begin was read
  };

  void push(SinkPtr sink) {
    Sink* raw = sink.get();
    frames_.push_back({raw, std::move(sink)});
  }

  void pop() {
    if (frames_.back().open) --depth_;
    frames_.pop_back();
  }

  Reader& reader_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
};

// nlohmann's SAX events, placed in the text and handed to the driver. nlohmann reports no places,
// so each event's token is found again from the end of the one before; when nlohmann refuses the
// text, the syntax scanner names the error from where the last good token ended.
class TextHandler {
 public:
  TextHandler(std::string_view text, Sink& root) : text_(text), reader_(text), driver_(reader_, root) {}

  bool null() { return literal(Kind::Null, false, 4); }
  bool boolean(bool value) { return literal(Kind::Bool, value, value ? 4 : 5); }

  bool number_integer(std::int64_t value) {
    Event event{.kind = Kind::Signed, .signed_value = value};
    return number(event);
  }
  bool number_unsigned(std::uint64_t value) {
    Event event{.kind = Kind::Unsigned, .unsigned_value = value};
    return number(event);
  }
  // nlohmann also hands integers beyond the 64-bit ranges here, as the nearest double; they are
  // kept as written so that errors name the integer the text holds.
  bool number_float(double value, const std::string& written) {
    Event event{.kind = Kind::Float, .float_value = value};
    if (is_integer_literal(written)) {
      big_integer_ = written;
      event.kind = Kind::BigInteger;
      event.text = &big_integer_;
    }
    return number(event);
  }

  bool string(std::string& value) {
    Event event{.kind = Kind::String, .text = &value};
    place(event, syntax::string_end(text_, syntax::next_token(text_, cursor_)));
    return value_event(event);
  }

  bool binary(nlohmann::json::binary_t&) { return false; }  // JSON text has none

  bool start_object(std::size_t) { return begin(Kind::BeginObject, '{'); }
  bool start_array(std::size_t) { return begin(Kind::BeginArray, '['); }
  bool end_object() { return end(Kind::EndObject); }
  bool end_array() { return end(Kind::EndArray); }

  bool key(std::string& value) {
    Event event{.kind = Kind::Key, .text = &value};
    place(event, syntax::string_end(text_, syntax::next_token(text_, cursor_)));
    after_ = After::Key;
    return deliver(driver_.key(event));
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception&) {
    refuse(position);
    return false;
  }

  // The text was refused before nlohmann saw it.
  void refuse(std::size_t position) {
    if (auto found = syntax::find_error(text_, state(), cursor_)) {
      error_ = reader_.error_at(found->index, std::string(found->message));
    } else {
      error_ = reader_.error_at(position, "expected value");
    }
  }

  Status finish(bool parsed) {
    if (error_) return make_unexpected(std::move(*error_));
    if (!parsed) return make_unexpected(reader_.error_at(cursor_, "expected value"));
    // nlohmann takes a NUL byte for the end of its input; anything after the value is refused here.
    if (auto found = syntax::find_error(text_, syntax::State::TopEnd, cursor_)) {
      return make_unexpected(reader_.error_at(found->index, std::string(found->message)));
    }
    return {};
  }

 private:
  enum class After { Nothing, Open, Key, Value };

  // An optional minus sign and digits only.
  static bool is_integer_literal(std::string_view written) {
    if (written.starts_with('-')) written.remove_prefix(1);
    return !written.empty() && std::all_of(written.begin(), written.end(), [](char c) { return c >= '0' && c <= '9'; });
  }

  syntax::State state() const {
    using syntax::State;
    if (containers_.empty()) return after_ == After::Nothing ? State::TopValue : State::TopEnd;
    if (containers_.back() == '{') {
      return after_ == After::Open ? State::ObjectFirst : after_ == After::Key ? State::AfterKey : State::ObjectNext;
    }
    return after_ == After::Open ? State::ArrayFirst : State::ArrayNext;
  }

  // The event's token starts at the next token after the cursor and ends at `end`.
  void place(Event& event, std::size_t end) {
    event.start = syntax::next_token(text_, cursor_);
    event.end = end;
    cursor_ = end;
  }

  bool literal(Kind kind, bool value, std::size_t length) {
    Event event{.kind = kind, .boolean = value};
    place(event, syntax::next_token(text_, cursor_) + length);
    return value_event(event);
  }

  bool number(Event& event) {
    place(event, syntax::number_end(text_, syntax::next_token(text_, cursor_)));
    // nlohmann splits "01" into two numbers; it is one malformed number.
    if (event.end < text_.size() && text_[event.end] >= '0' && text_[event.end] <= '9') {
      error_ = reader_.error_at(event.end + 1, std::string(syntax::invalid_number));
      return false;
    }
    // -0 is read as the floating-point number it is.
    const bool integer = event.kind == Kind::Signed || event.kind == Kind::Unsigned;
    if (integer && text_[event.start] == '-' && event.signed_value == 0 && event.unsigned_value == 0) {
      event.kind = Kind::Float;
      event.float_value = -0.0;
    }
    return value_event(event);
  }

  bool begin(Kind kind, char bracket) {
    Event event{.kind = kind};
    place(event, syntax::next_token(text_, cursor_) + 1);
    containers_.push_back(bracket);
    after_ = After::Open;
    return deliver(driver_.value(event));
  }

  bool end(Kind kind) {
    Event event{.kind = kind};
    place(event, syntax::next_token(text_, cursor_) + 1);
    containers_.pop_back();
    after_ = After::Value;
    return deliver(driver_.end(event));
  }

  bool value_event(Event& event) {
    after_ = After::Value;
    return deliver(driver_.value(event));
  }

  bool deliver(Status status) {
    if (status) return true;
    error_ = std::move(status.error());
    return false;
  }

  std::string_view text_;
  Reader reader_;
  Driver driver_;
  std::size_t cursor_ = 0;        // the end of the last token read
  std::vector<char> containers_;  // the open containers' brackets
  After after_ = After::Nothing;  // what the last token was
  std::optional<ReadError> error_;
  std::string big_integer_;  // the text of the BigInteger event being delivered
};

}  // namespace

Status read_text(std::string_view text, Sink& root) {
  TextHandler handler(text, root);
  // nlohmann skips a byte-order mark; the strict form does not take one.
  if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF) {
    handler.refuse(0);
    return handler.finish(false);
  }
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &handler);
  } catch (const nlohmann::json::exception&) {
    handler.refuse(0);
  }
  return handler.finish(parsed);
}

Status replay(Tape& tape, Sink& root) {
  Reader reader;
  Driver driver(reader, root);
  for (Tape::Entry& entry : tape.entries_) {
    Event event{.kind = entry.kind,
                .boolean = entry.boolean,
                .unsigned_value = entry.unsigned_value,
                .signed_value = entry.signed_value,
                .float_value = entry.float_value,
                .text = &entry.text};
    Status status;
    switch (entry.kind) {
      case Kind::Key: status = driver.key(event); break;
      case Kind::EndObject:
      case Kind::EndArray: status = driver.end(event); break;
      default: status = driver.value(event); break;
    }
    if (!status) return status;
  }
  return {};
}

}  // namespace corvalin::support::json

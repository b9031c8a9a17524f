#pragma once

// Typed reading on the strict JSON reader: records, enumerations and tagged unions declare their
// JSON form once, in a description found by argument-dependent lookup next to the type.
//
//   struct PairedDevice { std::string device_id; ...; std::optional<std::uint64_t> last_seen; };
//
//   constexpr auto json_record(json::Of<PairedDevice>) {
//     return json::record<PairedDevice>("struct PairedDevice",
//         json::field("device_id", &PairedDevice::device_id),
//         ...
//         json::field("last_seen", &PairedDevice::last_seen, json::Presence::Defaulted));
//   }
//   constexpr auto json_enum(json::Of<DevicePlatform>) {
//     return json::enumeration<DevicePlatform>("enum DevicePlatform",
//         {{"android", DevicePlatform::Android}, {"ios", DevicePlatform::Ios}});
//   }
//   // A union told apart by its member "type", which may stand anywhere among the members:
//   using Message = std::variant<Ping, Hello>;    // Ping and Hello are records themselves
//   constexpr auto json_tagged(json::Of<Message>) {
//     return json::tagged<Message>("type", "internally tagged enum Message",
//         json::alternative<Ping>("ping"), json::alternative<Hello>("hello"));
//   }
//
//   Result<PairedDevice, json::ReadError> device = json::read<PairedDevice>(text);
//
// The rules:
// - A record is an object whose members are matched to its fields by exact name; other members
//   are skipped; a field given twice is "duplicate field `f`"; a missing Required field is
//   "missing field `f`", except that a missing std::optional field reads as empty. A record may
//   also be an array of its fields' values in declaration order: a missing value at the end is
//   "invalid length N, expected struct X with M elements" unless its field is Defaulted.
// - A Defaulted field that is missing takes the value of a default record, built at most once per
//   record read: the value given to read(), else T{}.
// - std::optional reads null as empty. Integers must fit their type (u8 ... u64, i8 ... i64),
//   else "invalid value: integer `N`, expected u8", N as written (also beyond 64 bits); numbers
//   with a fraction or exponent are "invalid type: floating point ...". Texts are "a string",
//   booleans "a boolean", vectors "a sequence".
// - An enumeration is a string naming one of its values, else "unknown variant `X`, expected ...".
// - A tagged union is an object (or an array whose first element is the tag); the tag's errors
//   carry places; the other members are kept aside until the tag is read and then read into the
//   chosen alternative, whose errors carry no place.

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json_reader.hpp"

namespace corvalin::support::json {

// The tag through which a type's description is found.
template <class T>
struct Of {};

enum class Presence {
  Required,   // must be given (a std::optional field may be left out of an object)
  Defaulted,  // may be left out, also at the end of the array form; takes the default record's value
};

template <class Owner, class Member>
struct Field {
  using member_type = Member;
  std::string_view name;
  Member Owner::*member;
  Presence presence;
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view name, Member Owner::*member,
                                     Presence presence = Presence::Required) {
  return {name, member, presence};
}

template <class T, class... Fields>
struct Record {
  std::string_view expecting;  // "struct PairedDevice", "struct variant Message::Hello"
  std::tuple<Fields...> fields;
};

template <class T, class... Fields>
constexpr Record<T, Fields...> record(std::string_view expecting, Fields... fields) {
  return {expecting, std::tuple<Fields...>(fields...)};
}

template <class E, std::size_t N>
struct Enumeration {
  std::string_view expecting;  // named in "invalid type" errors
  std::array<std::string_view, N> names;
  std::array<E, N> values;
};

template <class E, std::size_t N>
constexpr Enumeration<E, N> enumeration(std::string_view expecting,
                                        const std::pair<std::string_view, E> (&entries)[N]) {
  Enumeration<E, N> out{expecting, {}, {}};
  for (std::size_t i = 0; i < N; ++i) {
    out.names[i] = entries[i].first;
    out.values[i] = entries[i].second;
  }
  return out;
}

template <class T>
struct Alternative {
  std::string_view name;
};

template <class T>
constexpr Alternative<T> alternative(std::string_view name) {
  return {name};
}

template <class V, class... Alternatives>
struct Tagged {
  std::string_view tag;        // the member naming the alternative
  std::string_view expecting;  // "internally tagged enum Message"
  std::array<std::string_view, sizeof...(Alternatives)> names;
};

template <class V, class... Alternatives>
constexpr Tagged<V, Alternatives...> tagged(std::string_view tag, std::string_view expecting,
                                            Alternative<Alternatives>... alternatives) {
  return {tag, expecting, {alternatives.name...}};
}

// Lookup anchors; the descriptions themselves are found next to their types.
void json_record() = delete;
void json_enum() = delete;
void json_tagged() = delete;

template <class T>
concept DescribedRecord = requires { json_record(Of<T>{}); };
template <class T>
concept DescribedEnum = requires { json_enum(Of<T>{}); };
template <class T>
concept DescribedTagged = requires { json_tagged(Of<T>{}); };

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector = false;
template <class T, class A>
inline constexpr bool is_vector<std::vector<T, A>> = true;

// "u8" ... "u64", "i8" ... "i64".
template <std::integral I>
constexpr std::string_view integer_name() {
  constexpr std::size_t bits = sizeof(I) * 8;
  if constexpr (std::is_signed_v<I>) {
    return bits == 8 ? "i8" : bits == 16 ? "i16" : bits == 32 ? "i32" : "i64";
  } else {
    return bits == 8 ? "u8" : bits == 16 ? "u16" : bits == 32 ? "u32" : "u64";
  }
}

// The identifier naming one of `names`; the index of the one given.
[[nodiscard]] Result<std::size_t, ReadError> read_name(Reader& reader, const Event& event,
                                                       std::span<const std::string_view> names,
                                                       std::string_view expecting);

// ---- Sinks for each kind of field ----

template <class T>
SinkPtr sink_for(T& out);

class BoolSink final : public Sink {
 public:
  explicit BoolSink(bool& out) : out_(out) {}
  Status begin(Reader& reader, Event& event) override;

 private:
  bool& out_;
};

class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  Status begin(Reader& reader, Event& event) override;

 private:
  std::string& out_;
};

template <std::integral I>
class IntegerSink final : public Sink {
 public:
  explicit IntegerSink(I& out) : out_(out) {}

  Status begin(Reader& reader, Event& event) override {
    constexpr std::string_view name = integer_name<I>();
    if (event.kind == Kind::Unsigned) {
      if (event.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return make_unexpected(reader.invalid_value(event, unexpected::unsigned_integer(event.unsigned_value), name));
      }
      out_ = static_cast<I>(event.unsigned_value);
      return {};
    }
    if (event.kind == Kind::Signed) {
      if (std::is_unsigned_v<I> || event.signed_value < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
        return make_unexpected(reader.invalid_value(event, unexpected::signed_integer(event.signed_value), name));
      }
      out_ = static_cast<I>(event.signed_value);
      return {};
    }
    if (event.kind == Kind::BigInteger) return make_unexpected(reader.invalid_value(event, unexpected_text(event), name));
    return make_unexpected(reader.invalid_type(event, name));
  }

 private:
  I& out_;
};

// Null reads as empty; anything else as the value.
template <class T>
class OptionalSink final : public Sink {
 public:
  explicit OptionalSink(std::optional<T>& out) : out_(out) {}

  Status begin(Reader& reader, Event& event) override {
    if (event.kind == Kind::Null) {
      out_.reset();
      return {};
    }
    inner_ = sink_for(out_.emplace());
    return inner_->begin(reader, event);
  }
  Result<SinkPtr, ReadError> member(Reader& reader, Event& key) override { return inner_->member(reader, key); }
  Result<SinkPtr, ReadError> element(Reader& reader, const Event& first) override {
    return inner_->element(reader, first);
  }
  Status end(Reader& reader, const Event& event) override { return inner_->end(reader, event); }

 private:
  std::optional<T>& out_;
  SinkPtr inner_;
};

template <class T>
class VectorSink final : public Sink {
 public:
  explicit VectorSink(std::vector<T>& out) : out_(out) {}

  Status begin(Reader& reader, Event& event) override {
    if (event.kind != Kind::BeginArray) return make_unexpected(reader.invalid_type(event, "a sequence"));
    out_.clear();
    return {};
  }
  Result<SinkPtr, ReadError> element(Reader&, const Event&) override { return sink_for(out_.emplace_back()); }
  Status end(Reader&, const Event&) override { return {}; }

 private:
  std::vector<T>& out_;
};

template <DescribedEnum E>
class EnumSink final : public Sink {
 public:
  explicit EnumSink(E& out) : out_(out) {}

  Status begin(Reader& reader, Event& event) override {
    static constexpr auto description = json_enum(Of<E>{});
    auto index = read_name(reader, event, description.names, description.expecting);
    if (!index) return make_unexpected(std::move(index.error()));
    out_ = description.values[*index];
    return {};
  }

 private:
  E& out_;
};

template <DescribedRecord T>
class RecordSink final : public Sink {
 public:
  using MakeDefault = std::function<T()>;

  explicit RecordSink(T& out, MakeDefault make_default = {}) : out_(out), make_default_(std::move(make_default)) {}

  Status begin(Reader& reader, Event& event) override {
    if (event.kind != Kind::BeginObject && event.kind != Kind::BeginArray) {
      return make_unexpected(reader.invalid_type(event, description.expecting));
    }
    in_array_ = event.kind == Kind::BeginArray;
    return {};
  }

  Result<SinkPtr, ReadError> member(Reader& reader, Event& key) override {
    std::size_t index = 0;
    while (index < count && names[index] != *key.text) ++index;
    if (index == count) return std::make_unique<SkipSink>();
    if (seen_[index]) return make_unexpected(reader.after_key(key, duplicate_field(names[index])));
    seen_[index] = true;
    return field_sink(index);
  }

  Result<SinkPtr, ReadError> element(Reader& reader, const Event& first) override {
    if (next_ < count) {
      seen_[next_] = true;
      return field_sink(next_++);
    }
    // More values than fields: text read directly stops at once, kept content is counted.
    if (reader.positioned()) return make_unexpected(reader.on(first, "trailing characters"));
    ++extra_;
    return std::make_unique<SkipSink>();
  }

  Status end(Reader& reader, const Event& event) override {
    Status status;
    for_each_field([&](const auto& field, std::size_t index) {
      if (status && !seen_[index]) status = fill_missing(reader, event, field, index);
    });
    if (!status) return status;
    if (extra_ > 0) {
      return make_unexpected(reader.after(event, invalid_length(count + extra_, elements_in_sequence(count))));
    }
    return {};
  }

 private:
  static constexpr auto description = json_record(Of<T>{});
  static constexpr std::size_t count = std::tuple_size_v<decltype(description.fields)>;
  static constexpr auto names = std::apply(
      [](const auto&... fields) { return std::array<std::string_view, sizeof...(fields)>{fields.name...}; },
      description.fields);

  template <class F>
  static void for_each_field(F&& visit) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (visit(std::get<I>(description.fields), I), ...);
    }(std::make_index_sequence<count>{});
  }

  SinkPtr field_sink(std::size_t index) {
    SinkPtr sink;
    for_each_field([&](const auto& field, std::size_t i) {
      if (i == index) sink = sink_for(out_.*field.member);
    });
    return sink;
  }

  template <class F>
  Status fill_missing(Reader& reader, const Event& event, const F& field, std::size_t index) {
    if (field.presence == Presence::Defaulted) {
      out_.*field.member = std::move(defaults().*field.member);
      return {};
    }
    if (in_array_) {
      return make_unexpected(reader.after(event, invalid_length(index, with_elements(description.expecting, count))));
    }
    if constexpr (is_optional<typename F::member_type>) {
      (out_.*field.member).reset();
      return {};
    } else {
      return make_unexpected(reader.after(event, missing_field(field.name)));
    }
  }

  T& defaults() {
    if (!default_) default_.emplace(make_default_ ? make_default_() : T{});
    return *default_;
  }

  T& out_;
  MakeDefault make_default_;
  std::optional<T> default_;
  std::array<bool, count> seen_{};
  bool in_array_ = false;
  std::size_t next_ = 0;   // the array form's next field
  std::size_t extra_ = 0;  // values past the last field
};

namespace detail {

template <class A, class V>
Status read_alternative(Tape& tape, V& out) {
  A value{};
  RecordSink<A> sink(value);
  Status status = replay(tape, sink);
  if (status) out = std::move(value);
  return status;
}

template <class V, class... Alternatives>
Status read_alternative(Tape& tape, V& out, std::size_t index, const Tagged<V, Alternatives...>&) {
  using Reading = Status (*)(Tape&, V&);
  constexpr std::array<Reading, sizeof...(Alternatives)> readings{&read_alternative<Alternatives, V>...};
  return readings[index](tape, out);
}

}  // namespace detail

// The tag, read with place, decides the alternative; the other members (or elements) are kept on a
// tape and read into it at the end.
template <DescribedTagged V>
class TaggedSink final : public Sink {
 public:
  explicit TaggedSink(V& out) : out_(out) {}

  Status begin(Reader& reader, Event& event) override {
    if (event.kind != Kind::BeginObject && event.kind != Kind::BeginArray) {
      return make_unexpected(reader.invalid_type(event, description.expecting));
    }
    in_array_ = event.kind == Kind::BeginArray;
    tape_.record(event);
    return {};
  }

  Result<SinkPtr, ReadError> member(Reader& reader, Event& key) override {
    if (*key.text != description.tag) {
      tape_.record(key);
      return std::make_unique<TapeSink>(tape_);
    }
    if (tag_) return make_unexpected(reader.after_key(key, duplicate_field(description.tag)));
    return std::make_unique<TagSink>(tag_);
  }

  Result<SinkPtr, ReadError> element(Reader&, const Event&) override {
    if (!tag_) return std::make_unique<TagSink>(tag_);
    return std::make_unique<TapeSink>(tape_);
  }

  Status end(Reader& reader, const Event& event) override {
    if (!tag_) return make_unexpected(reader.after(event, missing_field(description.tag)));
    Event closing = event;
    closing.text = nullptr;
    tape_.record(closing);
    return detail::read_alternative(tape_, out_, *tag_, description);
  }

 private:
  static constexpr auto description = json_tagged(Of<V>{});

  class TagSink final : public Sink {
   public:
    explicit TagSink(std::optional<std::size_t>& out) : out_(out) {}
    Status begin(Reader& reader, Event& event) override {
      auto index = read_name(reader, event, description.names, "variant identifier");
      if (!index) return make_unexpected(std::move(index.error()));
      out_ = *index;
      return {};
    }

   private:
    std::optional<std::size_t>& out_;
  };

  V& out_;
  std::optional<std::size_t> tag_;
  bool in_array_ = false;
  Tape tape_;
};

template <class T>
SinkPtr sink_for(T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return std::make_unique<BoolSink>(out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::make_unique<StringSink>(out);
  } else if constexpr (std::is_integral_v<T>) {
    return std::make_unique<IntegerSink<T>>(out);
  } else if constexpr (is_optional<T>) {
    return std::make_unique<OptionalSink<typename T::value_type>>(out);
  } else if constexpr (is_vector<T>) {
    return std::make_unique<VectorSink<typename T::value_type>>(out);
  } else if constexpr (DescribedEnum<T>) {
    return std::make_unique<EnumSink<T>>(out);
  } else if constexpr (DescribedTagged<T>) {
    return std::make_unique<TaggedSink<T>>(out);
  } else {
    static_assert(DescribedRecord<T>, "no JSON description for this type");
    return std::make_unique<RecordSink<T>>(out);
  }
}

// Reads the text as one value of type T; only white space may follow it.
template <class T>
[[nodiscard]] Result<T, ReadError> read(std::string_view text) {
  T value{};
  SinkPtr sink = sink_for(value);
  if (Status status = read_text(text, *sink); !status) return make_unexpected(std::move(status.error()));
  return value;
}

// Reads the text as the record T, whose Defaulted fields, when missing, come from one record made
// by `make_default` (called at most once, and only when a field is missing).
template <DescribedRecord T>
[[nodiscard]] Result<T, ReadError> read(std::string_view text, std::function<T()> make_default) {
  T value{};
  RecordSink<T> sink(value, std::move(make_default));
  if (Status status = read_text(text, sink); !status) return make_unexpected(std::move(status.error()));
  return value;
}

}  // namespace corvalin::support::json

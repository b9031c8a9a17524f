/*
 * Routes log records from callers to installed sinks, adding per-thread span context and applying
 * a process-wide level threshold. write and Span::log drop records that enabled refuses. dispatch
 * then builds a Record from the message, the fields, the span frames, the clock and the thread's
 * name and number, and hands it to each sink in a registry snapshot. Spans are immutable shared
 * frame lists; entering one swaps it in as the thread's current span until the Entered guard is
 * destroyed. StderrSink formats one line per record, and CaptureSink collects records while a
 * ScopedCapture keeps one installed.
 */
#include "support/log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <mutex>
#include <pthread.h>

namespace corvalin::log {

namespace {

using SinkList = std::vector<std::shared_ptr<Sink>>;
using Frames = std::vector<SpanFrame>;

// The installed sinks. Writers copy the list's pointer under a short lock and call the sinks
// outside it; installing or removing a sink replaces the whole list (copy on write).
struct SinkRegistry {
  std::mutex mutex;
  // Never null; a change installs a new list, so a list a writer is iterating is never mutated.
  std::shared_ptr<const SinkList> sinks = std::make_shared<const SinkList>();

  std::shared_ptr<const SinkList> snapshot() {
    std::lock_guard lock(mutex);
    return sinks;
  }
};

SinkRegistry& registry() {
  static SinkRegistry instance;
  return instance;
}

// enabled passes a level whose number is at most this value.
std::atomic<int> max_level_value{static_cast<int>(Level::Info)};

// Per-thread logging state: the innermost entered span's frames and the thread's name and number.
struct ThreadState {
  std::shared_ptr<const Frames> current_span;
  std::string name;
  std::uint64_t id = 0;
};

// Each thread starts with no span, an empty name and id 0, which means no number has been given
// yet.
thread_local ThreadState this_thread;

// Threads are numbered from 1 in the order in which they first log; the number stays with the
// thread for its life.
std::uint64_t this_thread_id() {
  static std::atomic<std::uint64_t> next_id{1};
  // Only unique numbers are needed, which fetch_add gives even with relaxed order.
  if (this_thread.id == 0) this_thread.id = next_id.fetch_add(1, std::memory_order_relaxed);
  return this_thread.id;
}

void dispatch(Level level, std::string_view target, std::string_view message, Fields fields,
              const Frames* spans) {
  // The snapshot keeps the list alive while the sinks run, and the lock is not held, so a sink may
  // add or remove sinks without deadlock.
  auto sinks = registry().snapshot();
  // With no sinks, no Record is built and the clock is not read.
  if (sinks->empty()) return;
  Record record;
  record.level = level;
  record.target = std::string(target);
  record.message = std::string(message);
  record.fields = std::move(fields);
  // Copying the frames keeps the record valid after the span is gone.
  if (spans != nullptr) record.spans = *spans;
  record.time = std::chrono::system_clock::now();
  record.thread_name = this_thread.name;
  record.thread_id = this_thread_id();
  for (const auto& sink : *sinks) sink->write(record);
}

const Value* find_in(const Fields& fields, std::string_view name) {
  auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& field) { return field.name == name; });
  return it == fields.end() ? nullptr : &it->value;
}

// A frame list with one more span nested in `parent` (which may be null).
std::shared_ptr<const Frames> nest(const std::shared_ptr<const Frames>& parent, std::string name, Fields fields) {
  // Copies the parent's frames rather than sharing them, so a child never changes its parent.
  auto frames = parent ? std::make_shared<Frames>(*parent) : std::make_shared<Frames>();
  frames->push_back(SpanFrame{std::move(name), std::move(fields)});
  return frames;
}

// Keeps a stderr line on one line: control characters become escapes.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // Other control bytes and DEL become \x escapes, for example 0x1b becomes \x1b. Bytes 0x80
        // and above pass through, which keeps UTF-8 intact.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          std::array<char, 8> escape{};
          std::snprintf(escape.data(), escape.size(), "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escape.data();
        } else {
          out += c;
        }
    }
  }
}

// A value as it appears after "key=": strings quoted when they would be ambiguous.
void append_value(std::string& out, const Value& value) {
  const auto* text = std::get_if<std::string>(&value);
  if (text == nullptr) {
    out += to_text(value);
    return;
  }
  // Empty strings, and strings with a space, control byte, quote, equals sign, backslash or DEL,
  // are quoted and escaped: "a b" is quoted, abc is not. Values that are not strings are never
  // quoted.
  bool plain = !text->empty() && std::none_of(text->begin(), text->end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '=' || c == '\\' || c == 0x7f;
  });
  if (plain) {
    out += *text;
  } else {
    out += '"';
    append_escaped(out, *text);
    out += '"';
  }
}

void append_fields(std::string& out, const Fields& fields) {
  for (const auto& field : fields) {
    out += ' ';
    out += field.name;
    out += '=';
    append_value(out, field.value);
  }
}

// "2024-05-01T12:34:56.789Z" (UTC).
std::string format_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  // Before the epoch the remainder is negative: -1500 ms gives -1 s and -500, corrected to -2 s
  // and 500.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::array<char, 40> text{};
  std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text.data();
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a Level outside its enumerators.
  return "INFO";
}

std::string to_text(const Value& value) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool flag) const { return flag ? "true" : "false"; }
    std::string operator()(std::int64_t number) const { return std::to_string(number); }
    std::string operator()(std::uint64_t number) const { return std::to_string(number); }
    // to_chars with no format gives the shortest text that reads back as the same double, which
    // fits in 32 bytes.
    std::string operator()(double number) const {
      std::array<char, 32> text{};
      auto result = std::to_chars(text.data(), text.data() + text.size(), number);
      return std::string(text.data(), result.ptr);
    }
    std::string operator()(const std::string& text) const { return text; }
  };
  return std::visit(Visitor{}, value);
}

// The record's own fields come first, then span fields from innermost to outermost, so the nearest
// definition of a name wins.
const Value* Record::field(std::string_view name) const {
  if (const Value* own = find_in(fields, name)) return own;
  for (auto frame = spans.rbegin(); frame != spans.rend(); ++frame) {
    if (const Value* inherited = find_in(frame->fields, name)) return inherited;
  }
  return nullptr;
}

std::optional<std::string> Record::field_text(std::string_view name) const {
  const Value* value = field(name);
  if (value == nullptr) return std::nullopt;
  return to_text(*value);
}

void add_sink(std::shared_ptr<Sink> sink) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  // Copy, change, then swap, so a writer holding the old snapshot keeps iterating an unchanged
  // list.
  auto next = std::make_shared<SinkList>(*reg.sinks);
  next->push_back(std::move(sink));
  reg.sinks = std::move(next);
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto next = std::make_shared<SinkList>(*reg.sinks);
  // Erases every entry equal to this pointer, so a sink added twice is removed entirely.
  std::erase(*next, sink);
  reg.sinks = std::move(next);
}

void set_max_level(Level level) { max_level_value.store(static_cast<int>(level), std::memory_order_relaxed); }

Level max_level() { return static_cast<Level>(max_level_value.load(std::memory_order_relaxed)); }

bool enabled(Level level, std::string_view /*target*/) {
  return static_cast<int>(level) <= max_level_value.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(level, target)) return;
  // dispatch copies the frames before returning, and this_thread keeps them alive until then.
  dispatch(level, target, message, std::move(fields), this_thread.current_span.get());
}

// A span created while another is entered on this thread nests in it.
Span::Span(std::string name, Fields fields) : frames_(nest(this_thread.current_span, std::move(name), std::move(fields))) {}

// Nests in this span, not in whatever span is entered on the thread.
Span Span::child(std::string name, Fields fields) const { return Span(nest(frames_, std::move(name), std::move(fields))); }

void Span::log(Level level, std::string_view target, std::string_view message, Fields fields) const {
  if (!enabled(level, target)) return;
  dispatch(level, target, message, std::move(fields), frames_.get());
}

Span::Entered::Entered(std::shared_ptr<const std::vector<SpanFrame>> frames)
    : previous_(std::exchange(this_thread.current_span, std::move(frames))) {}

// Restores the span that was current when the guard was made, so guards nest correctly only when
// destroyed in reverse order.
Span::Entered::~Entered() { this_thread.current_span = std::move(previous_); }

Span::Entered Span::enter() const { return Entered(frames_); }

void set_log_thread_name(std::string_view name) { this_thread.name = std::string(name); }

void set_thread_name(std::string_view name) {
  set_log_thread_name(name);
  // The system keeps at most 15 bytes; do not cut a UTF-8 sequence in two.
  constexpr std::size_t system_name_max_bytes = 15;
  std::size_t cut = std::min(name.size(), system_name_max_bytes);
  if (cut < name.size()) {
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string system_name(name.substr(0, cut));
  pthread_setname_np(pthread_self(), system_name.c_str());
}

std::string_view thread_name() { return this_thread.name; }

void StderrSink::write(const Record& record) {
  // time LEVEL span{fields}:span{fields}: target: message key=value ...
  std::string line = format_time(record.time);
  auto level = level_name(record.level);
  // Right-aligns the level in six columns: "INFO" gets two spaces, "ERROR" one.
  line.append(6 - level.size(), ' ');
  line += level;
  line += ' ';
  if (!record.thread_name.empty()) {
    line += '[';
    line += record.thread_name;
    line += "] ";
  }
  for (const auto& frame : record.spans) {
    line += frame.name;
    if (!frame.fields.empty()) {
      line += '{';
      std::string fields;
      append_fields(fields, frame.fields);
      // append_fields puts a space before each field; starting at 1 drops the first.
      line.append(fields, 1);  // without the leading space
      line += '}';
    }
    line += ": ";
  }
  line += record.target;
  line += ": ";
  append_escaped(line, record.message);
  append_fields(line, record.fields);
  line += '\n';
  // One call per line so that lines of different threads do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

struct CaptureSink::State {
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex;
  std::vector<Record> records;
};

std::shared_ptr<CaptureSink::State> CaptureSink::make_state() { return std::make_shared<State>(); }

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(state_->mutex);
  state_->records.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy so callers read without holding the lock.
  return state_->records;
}

std::vector<Record> CaptureSink::find(std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Record> found;
  std::copy_if(state_->records.begin(), state_->records.end(), std::back_inserter(found),
               [&](const Record& record) { return record.message == message; });
  return found;
}

std::vector<Record> CaptureSink::find(Level level, std::string_view message) const {
  // Matches the message under the lock, then filters by level on the copy.
  auto found = find(message);
  std::erase_if(found, [&](const Record& record) { return record.level != level; });
  return found;
}

void CaptureSink::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

// The level is read before it is changed so that the destructor can put it back.
ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()), previous_level_(max_level()) {
  add_sink(sink_);
  set_max_level(Level::Trace);
}

ScopedCapture::~ScopedCapture() {
  remove_sink(sink_);
  // Puts back the level seen at construction, so overlapping captures keep the intended level only
  // if they end in reverse order.
  set_max_level(previous_level_);
}

}  // namespace corvalin::log

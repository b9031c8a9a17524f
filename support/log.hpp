#pragma once

// The logging facade. Every record carries a level, a target (a module path such as
// "corvalin_core::server"), a fixed message, named fields in the order given, the fields of the
// spans it was logged in (outermost first), the wall-clock time, and the thread's name and id.
// Sinks decide where records go; tests install a CaptureSink and assert on what was logged.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corvalin::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

using Value = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string>;

struct Field {
  std::string name;
  Value value;

  Field(std::string field_name, Value field_value) : name(std::move(field_name)), value(std::move(field_value)) {}
  Field(std::string field_name, const char* text) : name(std::move(field_name)), value(std::string(text)) {}
  Field(std::string field_name, std::string_view text) : name(std::move(field_name)), value(std::string(text)) {}
  Field(std::string field_name, std::string text) : name(std::move(field_name)), value(std::move(text)) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool>)
  Field(std::string field_name, I number) : name(std::move(field_name)), value(static_cast<std::int64_t>(number)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Field(std::string field_name, U number) : name(std::move(field_name)), value(static_cast<std::uint64_t>(number)) {}
  Field(std::string field_name, bool flag) : name(std::move(field_name)), value(flag) {}
  Field(std::string field_name, double number) : name(std::move(field_name)), value(number) {}
};

using Fields = std::vector<Field>;

// Text form of a value as sinks print it: strings unquoted, null as "null".
std::string to_text(const Value& value);

struct SpanFrame {
  std::string name;
  Fields fields;
};

struct Record {
  Level level = Level::Info;
  std::string target;
  std::string message;
  Fields fields;                  // the record's own fields, in the order given
  std::vector<SpanFrame> spans;   // enclosing spans, outermost first
  std::chrono::system_clock::time_point time;
  std::string thread_name;        // empty when the thread was never named
  std::uint64_t thread_id = 0;    // the thread's number in this process, from 1, kept for its life

  // The named field: the record's own first, then the spans' from the innermost out.
  const Value* field(std::string_view name) const;
  // The named field as text (see to_text), or nothing.
  std::optional<std::string> field_text(std::string_view name) const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called on the logging thread; implementations are thread-safe.
  virtual void write(const Record& record) = 0;
};

// Sinks currently installed. Records go to each of them, in installation order.
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);

// Decides per level and target whether a record is built at all. The default passes INFO and
// more severe for every target.
void set_max_level(Level level);
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Error, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Warn, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Info, target, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Debug, target, message, std::move(fields));
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Trace, target, message, std::move(fields));
}

// A named scope whose fields every record logged inside it inherits.
//
// Synchronous code enters a span for the current thread with `Span::Entered guard = span.enter();`.
// Coroutines, which may resume on another thread, log through the span itself
// (`span.info(target, message, fields)`), which needs no thread-local state.
class Span {
 public:
  // A span created while another is entered on the calling thread nests in that one.
  Span(std::string name, Fields fields = {});
  // A span nested in this one.
  Span child(std::string name, Fields fields = {}) const;

  void log(Level level, std::string_view target, std::string_view message, Fields fields = {}) const;
  void info(std::string_view target, std::string_view message, Fields fields = {}) const {
    log(Level::Info, target, message, std::move(fields));
  }
  void warn(std::string_view target, std::string_view message, Fields fields = {}) const {
    log(Level::Warn, target, message, std::move(fields));
  }
  void debug(std::string_view target, std::string_view message, Fields fields = {}) const {
    log(Level::Debug, target, message, std::move(fields));
  }

  // Makes this span the current thread's innermost span until the guard is destroyed.
  class Entered {
   public:
    explicit Entered(std::shared_ptr<const std::vector<SpanFrame>> frames);
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered();

   private:
    std::shared_ptr<const std::vector<SpanFrame>> previous_;
  };
  [[nodiscard]] Entered enter() const;

 private:
  explicit Span(std::shared_ptr<const std::vector<SpanFrame>> frames) : frames_(std::move(frames)) {}
  std::shared_ptr<const std::vector<SpanFrame>> frames_;  // outermost first, this span last
};

// Names the calling thread for log records (and for the system, cut to 15 bytes).
void set_thread_name(std::string_view name);
// Names the calling thread for log records only. For the main thread on Linux, whose system name
// is the process's name (what ps and the journal show).
void set_log_thread_name(std::string_view name);
std::string_view thread_name();

// Writes one human-readable line per record to standard error.
class StderrSink final : public Sink {
 public:
  void write(const Record& record) override;
};

// Keeps every record for tests.
class CaptureSink final : public Sink {
 public:
  void write(const Record& record) override;

  std::vector<Record> records() const;
  // Records whose message equals `message` (optionally also of this level).
  std::vector<Record> find(std::string_view message) const;
  std::vector<Record> find(Level level, std::string_view message) const;
  bool contains(std::string_view message) const { return !find(message).empty(); }
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
};

// Installs a CaptureSink for its lifetime and lowers the level filter to TRACE meanwhile.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  CaptureSink& sink() { return *sink_; }
  const CaptureSink* operator->() const { return sink_.get(); }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  Level previous_level_;
};

Level max_level();

}  // namespace corvalin::log

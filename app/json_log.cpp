/*
 * Formats log records as one JSON object per line and appends them to a file named for the UTC
 * day. JsonLinesSink checks the filter, builds the line with append_log_line in a per-thread
 * buffer, and hands it with the record's time to RollingFileWriter::write. write opens the next
 * day's file through open_file once a record's day passes the current one. Files are held by
 * shared pointers, so a thread still writing to the previous day's file keeps its descriptor open
 * after the switch.
 */
#include "app/json_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/server/object_writer.hpp"
#include "support/process.hpp"

namespace corvalin::desktop {

namespace {

void append_string(std::string& out, std::string_view text) { server::write_string(out, text); }

// Booleans and numbers as JSON; every other value as a string of its text (a non-finite number,
// which JSON cannot hold, as null).
void append_value(std::string& out, const log::Value& value) {
  if (const auto* flag = std::get_if<bool>(&value)) {
    out += *flag ? "true" : "false";
  } else if (const auto* number = std::get_if<double>(&value); number != nullptr && !std::isfinite(*number)) {
    out += "null";
  } else if (std::holds_alternative<std::int64_t>(value) || std::holds_alternative<std::uint64_t>(value) ||
             std::holds_alternative<double>(value)) {
    out += log::to_text(value);
  } else {
    append_string(out, log::to_text(value));
  }
}

void append_member(std::string& out, std::string_view key, const log::Value& value) {
  append_string(out, key);
  out += ':';
  append_value(out, value);
}

// A span: its fields with the keys sorted, then "name".
void append_span(std::string& out, const log::SpanFrame& frame) {
  // Sorting pointers leaves the frame untouched, and stable_sort keeps fields with equal names in
  // their first order.
  std::vector<const log::Field*> fields;
  for (const auto& field : frame.fields) fields.push_back(&field);
  std::stable_sort(fields.begin(), fields.end(), [](const log::Field* a, const log::Field* b) { return a->name < b->name; });
  out += '{';
  for (const auto* field : fields) {
    append_member(out, field->name, field->value);
    out += ',';
  }
  // Each field adds its own trailing comma, so name always closes the object; a span with no
  // fields gives an object holding only name.
  append_member(out, "name", frame.name);
  out += '}';
}

// "2026-03-05T09:41:07.123456Z".
void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Floors to microseconds, then to days, and the remainder is the time of day, so
  // 09:41:07.1234569 is written as .123456 and never rounded up.
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date(day);
  const hh_mm_ss clock(micros - day);
  std::array<char, 40> text{};
  std::snprintf(text.data(), text.size(), "%04d-%02u-%02uT%02d:%02d:%02lld.%06lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()), static_cast<long long>(clock.subseconds().count()));
  out += text.data();
}

}  // namespace

void append_log_line(std::string& out, const log::Record& record) {
  out += "{\"timestamp\":\"";
  append_timestamp(out, record.time);
  out += "\",\"level\":\"";
  out += log::level_name(record.level);
  out += "\",\"fields\":{";
  // message is always the first member of fields, so each following field starts with a comma.
  append_member(out, "message", record.message);
  for (const auto& field : record.fields) {
    out += ',';
    append_member(out, field.name, field.value);
  }
  out += "},\"target\":";
  append_string(out, record.target);
  if (!record.spans.empty()) {
    out += ",\"span\":";
    // span repeats the last frame of spans on its own, ahead of the full list.
    append_span(out, record.spans.back());
    out += ",\"spans\":[";
    for (std::size_t i = 0; i < record.spans.size(); ++i) {
      if (i > 0) out += ',';
      append_span(out, record.spans[i]);
    }
    out += ']';
  }
  if (!record.thread_name.empty()) {
    out += ",\"threadName\":";
    append_string(out, record.thread_name);
  }
  out += ",\"threadId\":\"ThreadId(";
  out += std::to_string(record.thread_id);
  out += ")\"}\n";
}

std::string utc_date(std::chrono::system_clock::time_point time) {
  const std::chrono::year_month_day date(std::chrono::floor<std::chrono::days>(time));
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text.data();
}

struct RollingFileWriter::File {
  File(int descriptor, std::filesystem::path file_path) : fd(descriptor), path(std::move(file_path)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
  const int fd;
  const std::filesystem::path path;
};

// Opens for appending; the file is private to the user (it holds phone names and addresses). A
// link in its place is not followed, and a file of another user is not written into.
Result<std::shared_ptr<RollingFileWriter::File>, std::string> RollingFileWriter::open_file(
    std::chrono::system_clock::time_point time) const {
  const std::string name = name_for(time);
  auto file = std::make_shared<File>(
      ::openat(folder_.fd(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600),
      folder_.path() / name);
  // The File is built before this check; its destructor closes only a descriptor of 0 or more, so
  // a failed open leaves nothing to close.
  if (file->fd < 0) return make_unexpected(support::os_error_text(errno));
  struct stat status {};
  if (::fstat(file->fd, &status) != 0) return make_unexpected(support::os_error_text(errno));
  // The checks run on the opened descriptor, so the file tested is the very one that would be
  // written; on refusal the File's destructor closes it.
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) return make_unexpected(std::string("not a file of this user"));
  // Group and other bits are cleared from an existing file, for example 0644 becomes 0600.
  if ((status.st_mode & 077) != 0) ::fchmod(file->fd, status.st_mode & 0700);
  return file;
}

Result<std::shared_ptr<RollingFileWriter>, std::string> RollingFileWriter::open(config::PrivateFolder folder,
                                                                                  std::string prefix,
                                                                                  std::chrono::system_clock::time_point now) {
  std::shared_ptr<RollingFileWriter> writer(new RollingFileWriter(std::move(folder), std::move(prefix)));
  auto file = writer->open_file(now);
  if (!file) return make_unexpected(file.error());
  writer->file_ = std::move(*file);
  // write compares each record's UTC day with day_ to decide when to switch files.
  writer->day_ = std::chrono::floor<std::chrono::days>(now);
  return writer;
}

std::string RollingFileWriter::name_for(std::chrono::system_clock::time_point time) const {
  return prefix_ + "." + utc_date(time);
}

std::filesystem::path RollingFileWriter::current_path() const {
  std::lock_guard lock(mutex_);
  return file_->path;
}

// Only a later day switches files, so a record stamped with an earlier day goes to the open file.
// If the new file cannot be opened, day_ stays unchanged and the next record tries again.
void RollingFileWriter::write(std::string_view line, std::chrono::system_clock::time_point time) {
  std::shared_ptr<File> file;
  {
    std::lock_guard lock(mutex_);
    const auto day = std::chrono::floor<std::chrono::days>(time);
    if (day > day_) {
      if (auto next = open_file(time)) {
        file_ = std::move(*next);
        day_ = day;
      }
    }
    // The copy keeps the file open even if another thread switches days meanwhile, and the write
    // runs outside the lock.
    file = file_;
  }
  // Retried only when a signal interrupts it; other errors and short writes are dropped.
  while (::write(file->fd, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

void JsonLinesSink::write(const log::Record& record) {
  if (!filter_.enabled(record.level, record.target)) return;
  // Reused for every record on the thread: clear keeps its capacity, so a line of a size seen
  // before needs no new allocation.
  thread_local std::string line;
  line.clear();
  append_log_line(line, record);
  writer_->write(line, record.time);
}

}  // namespace corvalin::desktop

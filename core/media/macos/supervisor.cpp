#include "core/media/macos/supervisor.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "core/media/macos/log_target.hpp"
#include "core/media/macos/stream_line.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace corvalin::media::macos {

namespace {

constexpr std::string_view supervisor_thread_name = "corvalin-media";
constexpr std::string_view error_reader_thread_name = "corvalin-media-stderr";
constexpr int longest_backoff_s = 15;  // doubled, this caps waits at 30 s
constexpr std::size_t stream_buffer_bytes = 8192;

// How one attempt ended: normally (start again), or for good with this text.
struct AttemptEnd {
  std::optional<std::string> permanent_failure;
};

void send_events(const support::Sender<MediaEvent>& sender, std::vector<MediaEvent> events) {
  for (MediaEvent& event : events) (void)sender.send(std::move(event));  // dropped once nobody listens
}

// The error output is read on a detached helper thread, so the adapter never blocks on a full
// pipe. Without one the pipe is closed: the adapter's further error output is lost.
void start_error_reader(int stderr_fd) {
  try {
    std::thread([stderr_fd] {
      log::set_thread_name(error_reader_thread_name);
      read_adapter_output(stderr_fd);
    }).detach();
  } catch (const std::system_error& error) {
    log::warn(log_target, "could not read the media adapter's error output: " + support::os_error_text(error.code().value()));
    ::close(stderr_fd);
  }
}

// Reads the stream until it ends. True when reading stopped early (stop, a read error, a line that
// is not valid UTF-8) and the process may still be running.
bool read_stream(int stdout_fd, const AdapterSupervision& supervision) {
  StreamPayload payload;
  NameCache names;
  support::LineReader reader(stdout_fd, stream_buffer_bytes);
  std::string line;
  if (supervision.stop->load()) return true;
  while (true) {
    switch (reader.next(line)) {
      case support::LineReader::Status::End: return false;
      case support::LineReader::Status::Error: return true;
      case support::LineReader::Status::Line: break;
    }
    const std::string_view text = without_carriage_return(line);
    if (!support::is_valid_utf8(text)) return true;
    if (const nlohmann::json* stored = payload.accept(text)) {
      send_events(supervision.events, apply_adapter_update(*stored, *supervision.state, names, supervision.mapping));
    }
    if (supervision.stop->load()) return true;
  }
}

AttemptEnd run_attempt(const AdapterSupervision& supervision) {
  auto spawned = support::Child::spawn(supervision.launch.request(stream_arguments()));
  if (!spawned) return {"failed to start " + supervision.launch.perl_program + ": " + spawned.error()};

  const int stdout_fd = spawned->take_stdout();
  start_error_reader(spawned->take_stderr());
  {
    std::lock_guard lock(supervision.child_slot->mutex);
    if (supervision.child_slot->child) supervision.child_slot->child->close_pipes();
    supervision.child_slot->child = std::move(*spawned);
  }

  const bool stopped_early = read_stream(stdout_fd, supervision);
  ::close(stdout_fd);

  std::optional<support::Child> child;
  {
    std::lock_guard lock(supervision.child_slot->mutex);
    child = std::move(supervision.child_slot->child);
    supervision.child_slot->child.reset();
  }
  if (!child) return {};  // the backend's teardown took it and reaps it
  // A process whose output is no longer read may never end by itself: end it before waiting.
  if (stopped_early) child->kill();
  auto status = child->wait();
  child->close_pipes();
  if (!status) {
    log::warn(log_target, "could not reap the media adapter: " + status.error());
    return {};
  }
  if (status->code().value_or(0) != 0) return {"media adapter exited with " + status->to_string()};
  return {};
}

}  // namespace

RestartDelay restart_delay(int backoff_s, bool ran_steadily) {
  const int wait_s = ran_steadily ? 1 : backoff_s;
  return {wait_s, 2 * std::min(wait_s, longest_backoff_s)};
}

void run_adapter_supervisor(AdapterSupervision supervision) {
  log::set_thread_name(supervisor_thread_name);
  int backoff_s = 1;
  while (!supervision.stop->load()) {
    const auto started = std::chrono::steady_clock::now();
    AttemptEnd end = run_attempt(supervision);
    const bool ran_steadily = std::chrono::steady_clock::now() - started >= supervision.timing.steady_run;
    if (supervision.stop->load()) return;

    if (end.permanent_failure) {
      log::error(log_target, "macOS media adapter stopped permanently: " + *end.permanent_failure);
      clear_adapter_state(*supervision.state, supervision.events);
      return;
    }
    const RestartDelay delay = restart_delay(backoff_s, ran_steadily);
    log::warn(log_target, "macOS media adapter exited; restarting in " + std::to_string(delay.wait_s) + "s");
    clear_adapter_state(*supervision.state, supervision.events);
    // sleep_for resumes after interruptions until the whole wait has passed.
    std::this_thread::sleep_for(delay.wait_s * supervision.timing.second);
    backoff_s = delay.next_backoff_s;
  }
}

}  // namespace corvalin::media::macos

/*
 * Builds and runs the adapter's one-shot perl commands and reads the stream's error output.
 * AdapterLaunch::request and clients_request build the command lines. run_adapter_once runs one of
 * them within the launch's time limit and logs a time-out. run_adapter_get and
 * fetch_now_playing_clients turn its output into JSON or a MediaError. Callers of run_adapter_once
 * must check timed_out themselves, since a timed-out run still comes back as a value.
 */
#include "core/media/macos/adapter_process.hpp"

#include <unistd.h>

#include "core/media/macos/log_target.hpp"
#include "core/media/macos/stream_line.hpp"
#include "support/json_value.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace corvalin::media::macos {

namespace {

// The adapter reports at most this often while its state changes (milliseconds).
constexpr int stream_debounce_ms = 100;

// The error output's reading buffer.
constexpr std::size_t error_buffer_bytes = 8192;

}  // namespace

// The script runs under perl -e, so its first argument is the framework folder; each die message
// goes to the error output and makes the run fail.
const std::string_view clients_loader_script =
    "use strict;\n"
    "use warnings;\n"
    "use DynaLoader;\n"
    "my $framework = shift @ARGV;\n"
    "die \"Missing framework\\n\" unless defined $framework;\n"
    "my $lib = DynaLoader::dl_load_file(\"$framework/MediaRemoteAdapter\", 0)\n"
    "  or die \"Failed to load media framework\\n\";\n"
    "my $sym = DynaLoader::dl_find_symbol($lib, \"corvalin_get_clients\")\n"
    "  or die \"Rebuild the Corvalin media framework\\n\";\n"
    "DynaLoader::dl_install_xsub(\"main::clients\", $sym);\n"
    "clients();\n";

support::Command AdapterLaunch::request(std::vector<std::string> arguments) const {
  // The script and framework come first; the request's own arguments, such as "seek" and its
  // value, follow them.
  support::Command command{perl_program, {paths.script_path.string(), paths.framework_path.string()}, environment};
  command.args.insert(command.args.end(), std::make_move_iterator(arguments.begin()),
                      std::make_move_iterator(arguments.end()));
  return command;
}

support::Command AdapterLaunch::clients_request() const {
  return support::Command{perl_program, {"-e", std::string(clients_loader_script), paths.framework_path.string()},
                          environment};
}

std::vector<std::string> get_arguments() { return {"get", "--micros", "--allow-missing-title"}; }

std::vector<std::string> stream_arguments() {
  return {"stream", "--micros", "--allow-missing-title", "--debounce=" + std::to_string(stream_debounce_ms)};
}

Result<support::Output, std::string> run_adapter_once(const AdapterLaunch& launch, const support::Command& command,
                                                      std::string_view request) {
  // A run that could not start comes back as the error text; one that started comes back with its
  // status and captured output.
  auto output = support::run(command, launch.request_time_limit);
  if (output && output->timed_out) {
    log::warn(log_target, "media adapter request ran out of time and was ended",
              {{"request", request}, {"time_limit_ms", launch.request_time_limit.count()}});
  }
  return output;
}

Result<nlohmann::json, MediaError> run_adapter_get(const AdapterLaunch& launch) {
  auto output = run_adapter_once(launch, launch.request(get_arguments()), "get");
  if (!output) return make_unexpected(MediaError::Platform{"failed to run " + launch.perl_program + ": " + output.error()});
  if (!output->status.success() || output->timed_out) {
    const std::string reason = support::utf8_lossy(output->stderr_bytes);
    const std::string_view trimmed = support::trim(reason);
    // The separator is added only when there is error text, so the message ends cleanly without
    // it.
    const std::string detail = trimmed.empty() ? std::string() : ": " + std::string(trimmed);
    return make_unexpected(MediaError::Platform{"the macOS media adapter is not working on this system" + detail});
  }
  const std::string text = support::utf8_lossy(output->stdout_bytes);
  auto item = support::json::read_value(support::trim(text));
  // Unparseable output or a non-object value is not an error; it reads as an empty report.
  if (!item || !item->is_object()) return nlohmann::json::object();
  return std::move(*item);
}

Result<std::vector<nlohmann::json>, MediaError> fetch_now_playing_clients(const AdapterLaunch& launch) {
  auto output = run_adapter_once(launch, launch.clients_request(), "clients");
  // A time-out, a failure to start and a failing status all map to Unavailable.
  if (output && output->timed_out) return make_unexpected(MediaError::Unavailable{});
  if (!output || !output->status.success()) return make_unexpected(MediaError::Unavailable{});
  auto clients = support::json::read_value(output->stdout_bytes);
  if (!clients || !clients->is_array()) return make_unexpected(MediaError::Unavailable{});
  std::vector<nlohmann::json> objects;
  objects.reserve(clients->size());
  for (auto& client : *clients) {
    // A single element that is not an object rejects the whole list.
    if (!client.is_object()) return make_unexpected(MediaError::Unavailable{});
    objects.push_back(std::move(client));
  }
  return objects;
}

void read_adapter_output(int stderr_fd) {
  support::LineReader reader(stderr_fd, error_buffer_bytes);
  std::string line;
  while (reader.next(line) == support::LineReader::Status::Line) {
    const std::string_view text = without_carriage_return(line);
    // Invalid UTF-8 stops the reading altogether rather than skipping the line, and the pipe is
    // then closed below.
    if (!support::is_valid_utf8(text)) break;
    log::debug(log_target, "media adapter: " + std::string(text));
  }
  ::close(stderr_fd);
}

}  // namespace corvalin::media::macos

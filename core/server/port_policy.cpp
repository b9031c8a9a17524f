/*
 * Binds the control listener by the port policy and traces each step on one "port_startup" span.
 * bind_with_port_policy picks the port to ask for from the requested port and the remembered
 * last_auto_port, then runs the injected BindListener once. It runs it a second time, with port 0,
 * only when a reused automatic port is already in use. A bound automatic port is then saved on the
 * blocking pool through ServerShared::save_settings, while a fixed port is never saved. The
 * helpers turn error codes and save error texts into the error_kind and os_error trace fields by
 * way of error_kind_name.
 */
#include "core/server/port_policy.hpp"

#include <cerrno>
#include <charconv>
#include <unistd.h>
#include <utility>

#include "support/log.hpp"
#include "support/process.hpp"

namespace corvalin::server {

namespace {

// System and generic categories carry an errno value, which error_kind_name and
// support::os_error_text can read; any other category carries no such number.
bool is_os_error(const std::error_code& error) {
  return error.category() == std::system_category() || error.category() == std::generic_category();
}

// The error number that ends an operating-system error text ("... (os error 13)"), as
// Config::save gives them.
std::optional<int> os_error_in(std::string_view text) {
  constexpr std::string_view marker = " (os error ";
  // Worked example: in "Permission denied (os error 13)" rfind finds the marker, the digits "13"
  // lie between it and the closing ")", and the result is 13. A missing marker, a text not ending
  // in ")", empty digits or trailing non-digits such as "1a" give nullopt.
  const auto at = text.rfind(marker);
  if (at == std::string_view::npos || !text.ends_with(')')) return std::nullopt;
  const auto digits = text.substr(at + marker.size(), text.size() - 1 - (at + marker.size()));
  int number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

// error_kind, then os_error when the error carries a number.
void add_error_fields(log::Fields& fields, const std::error_code& error) {
  if (is_os_error(error)) {
    fields.emplace_back("error_kind", error_kind_name(error.value()));
    fields.emplace_back("os_error", static_cast<std::int64_t>(error.value()));
  } else {
    // An error from another category has no errno to report, so only error_kind is added and
    // os_error is left out.
    fields.emplace_back("error_kind", "Other");
  }
}

void trace_attempt(const log::Span& span, std::uint16_t port, PortSelection selection) {
  span.info(log_target, "starting WebSocket port binding",
            {{"event", "bind_attempt"}, {"attempted_port", port}, {"selection", selection_text(selection)}});
}

void trace_failure(const log::Span& span, std::uint16_t port, PortSelection selection, const std::error_code& error,
                   bool fallback) {
  log::Fields fields{{"event", "bind_failed"}, {"attempted_port", port}, {"selection", selection_text(selection)}};
  add_error_fields(fields, error);
  fields.emplace_back("fallback", fallback);
  span.warn(log_target, "WebSocket port binding failed", std::move(fields));
}

// Stores the bound port as last_auto_port and saves. Blocks.
void persist_automatic_port(ServerShared& shared, const log::Span& span, std::uint16_t port) {
  // The change runs under the config lock; the file write happens after that lock is released,
  // inside save_settings.
  auto saved = shared.save_settings([port](config::Config& settings) { settings.last_auto_port = port; });
  if (saved) {
    span.info(log_target, "automatic port persistence completed",
              {{"event", "save_result"}, {"actual_port", port}, {"outcome", "saved"}});
    return;
  }
  log::Fields fields{{"event", "save_result"}, {"actual_port", port}, {"outcome", "failed"}};
  // The save error arrives as text, so the errno is recovered from its " (os error N)" suffix; a
  // text without one is traced as "Other".
  if (auto number = os_error_in(saved.error())) {
    fields.emplace_back("error_kind", error_kind_name(*number));
    fields.emplace_back("os_error", static_cast<std::int64_t>(*number));
  } else {
    fields.emplace_back("error_kind", "Other");
  }
  span.warn(log_target, "Could not save automatic port", std::move(fields));
}

}  // namespace

std::string_view selection_text(PortSelection selection) {
  switch (selection) {
    case PortSelection::Fixed: return "fixed";
    case PortSelection::AutomaticInitial: return "automatic_initial";
    case PortSelection::AutomaticReuse: return "automatic_reuse";
    case PortSelection::AutomaticFallback: return "automatic_fallback";
  }
  // Reached only for a value outside the four enumerators.
  return "fixed";
}

// Several numbers share a name (EPERM and EACCES both give "PermissionDenied", ENOSYS and
// EOPNOTSUPP both give "Unsupported"); every number not listed gives "Uncategorized".
std::string_view error_kind_name(int error_number) {
  switch (error_number) {
    case EPERM: case EACCES: return "PermissionDenied";
    case ENOENT: return "NotFound";
    case EINTR: return "Interrupted";
    case E2BIG: return "ArgumentListTooLong";
    case EDEADLK: return "Deadlock";
    case ENOMEM: return "OutOfMemory";
    case EBUSY: return "ResourceBusy";
    case EEXIST: return "AlreadyExists";
    case EXDEV: return "CrossesDevices";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case EINVAL: return "InvalidInput";
    case ETXTBSY: return "ExecutableFileBusy";
    case EFBIG: return "FileTooLarge";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EROFS: return "ReadOnlyFilesystem";
    case EMLINK: return "TooManyLinks";
    case EPIPE: return "BrokenPipe";
    case EAGAIN: return "WouldBlock";
    case EINPROGRESS: return "InProgress";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETDOWN: return "NetworkDown";
    case ENETUNREACH: return "NetworkUnreachable";
    case ECONNABORTED: return "ConnectionAborted";
    case ECONNRESET: return "ConnectionReset";
    case ENOTCONN: return "NotConnected";
    case ETIMEDOUT: return "TimedOut";
    case ECONNREFUSED: return "ConnectionRefused";
    case ELOOP: return "FilesystemLoop";
    case ENAMETOOLONG: return "InvalidFilename";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EDQUOT: return "QuotaExceeded";
    case ESTALE: return "StaleNetworkFileHandle";
    case ENOSYS: case EOPNOTSUPP: return "Unsupported";
    default: return "Uncategorized";
  }
}

std::string io_error_text(const std::error_code& error) {
  return is_os_error(error) ? support::os_error_text(error.value()) : error.message();
}

support::Task<Result<ServingListener, std::error_code>> bind_control_listener(std::shared_ptr<ServerShared> shared,
                                                                             std::uint16_t port) {
  // Forwards to bind_and_serve; its signature matches BindListener, so it serves as the default
  // `bind`.
  return bind_and_serve(std::move(shared), port);
}

support::Task<Result<ServingListener, std::error_code>> bind_with_port_policy(std::shared_ptr<ServerShared> shared,
                                                                             std::uint16_t requested_port,
                                                                             BindListener bind) {
  // An absent last_auto_port counts as 0, meaning no remembered port.
  const std::uint16_t previous_port = shared->config.lock()->last_auto_port.value_or(0);
  // Worked example: requested 0 with last_auto_port 51000 gives AutomaticReuse asking for 51000;
  // requested 9000 gives Fixed asking for 9000 whatever is remembered; requested 0 with nothing
  // remembered gives AutomaticInitial asking for 0.
  const auto selection = requested_port != 0  ? PortSelection::Fixed
                         : previous_port == 0 ? PortSelection::AutomaticInitial
                                              : PortSelection::AutomaticReuse;
  const std::uint16_t asked = selection == PortSelection::Fixed ? requested_port : previous_port;

  const log::Span span("port_startup", {{"component", "port_startup"},
                                        {"process_id", static_cast<std::int64_t>(::getpid())},
                                        {"requested_port", requested_port},
                                        {"previous_port", previous_port}});
  trace_attempt(span, asked, selection);
  auto first = bind(shared, asked);
  auto bound = co_await std::move(first);
  auto succeeded_with = selection;
  if (!bound) {
    // Only a remembered automatic port that is in use falls back. A fixed port must stay as
    // configured, AutomaticInitial already asked for 0, and any other error is returned unchanged.
    const bool fallback = selection == PortSelection::AutomaticReuse && bound.error() == std::errc::address_in_use;
    trace_failure(span, asked, selection, bound.error(), fallback);
    if (!fallback) co_return make_unexpected(bound.error());
    trace_attempt(span, 0, PortSelection::AutomaticFallback);
    // The second attempt asks for 0, so the system picks a free port; if it fails, the policy ends
    // with no third attempt.
    auto second = bind(shared, 0);
    bound = co_await std::move(second);
    if (!bound) {
      trace_failure(span, 0, PortSelection::AutomaticFallback, bound.error(), false);
      co_return make_unexpected(bound.error());
    }
    succeeded_with = PortSelection::AutomaticFallback;
  }
  // The port actually bound, which differs from `asked` whenever 0 was asked for.
  const std::uint16_t actual_port = bound->local_address.port();
  span.info(log_target, "WebSocket port binding succeeded",
            {{"event", "bind_succeeded"}, {"actual_port", actual_port}, {"selection", selection_text(succeeded_with)}});

  // A fixed port is not remembered, so last_auto_port keeps the last automatic one.
  if (requested_port != 0) {
    span.info(log_target, "automatic port persistence skipped",
              {{"event", "save_result"}, {"actual_port", actual_port}, {"outcome", "skipped"}, {"reason", "fixed_port"}});
    co_return bound;
  }
  // The save blocks on the file system: on the blocking pool.
  auto save = support::spawn_blocking([shared, span, actual_port] { persist_automatic_port(*shared, span, actual_port); });
  auto saved = co_await std::move(save);
  // persist_automatic_port traces its own save failure. This branch covers only a failure of the
  // blocking job itself, whose cause is unknown here, hence "Other". Either way the bound listener
  // is returned.
  if (!saved) {
    span.warn(log_target, "Could not save automatic port",
              {{"event", "save_result"}, {"actual_port", actual_port}, {"outcome", "failed"}, {"error_kind", "Other"}});
  }
  co_return bound;
}

}  // namespace corvalin::server

#pragma once

// The port start-up policy: which control port to ask for (the fixed one from the settings, the
// last automatic one again, or one the system chooses), the single fallback to a system-chosen
// port when the remembered one is taken, the saving of an automatic port into last_auto_port, and
// the "port_startup" trace of every decision.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/server/listener.hpp"
#include "core/server/shared_state.hpp"
#include "support/channel.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"
#include "support/task.hpp"

namespace corvalin::server {

// How the port asked for was chosen.
enum class PortSelection { Fixed, AutomaticInitial, AutomaticReuse, AutomaticFallback };

// "fixed", "automatic_initial", "automatic_reuse", "automatic_fallback".
std::string_view selection_text(PortSelection selection);

// The kind name of an operating-system error number ("AddrInUse", "PermissionDenied", ...,
// "Uncategorized" for numbers without a kind of their own).
std::string_view error_kind_name(int error_number);

// An I/O error's display text: for an operating-system error the system's description then
// " (os error N)" ("Address already in use (os error 98)"); otherwise the error's own message.
std::string io_error_text(const std::error_code& error);

// One bind attempt on `port` (0: the system chooses); the error is the system's, unchanged.
using BindListener = std::function<support::Task<Result<ServingListener, std::error_code>>(
    std::shared_ptr<ServerShared> shared, std::uint16_t port)>;

// bind_and_serve with the default limits, as a BindListener.
support::Task<Result<ServingListener, std::error_code>> bind_control_listener(std::shared_ptr<ServerShared> shared,
                                                                             std::uint16_t port);

// Binds the control port by the policy with `bind` (bind_control_listener in the program). `requested_port` is the settings' port (0: automatic). The error of the last failed
// attempt is returned unchanged. Saves an automatic port on the blocking pool under the config
// lock; a failed save is traced and otherwise ignored.
support::Task<Result<ServingListener, std::error_code>> bind_with_port_policy(
    std::shared_ptr<ServerShared> shared, std::uint16_t requested_port, BindListener bind = &bind_control_listener);

}  // namespace corvalin::server

#pragma once

// The DNS-SD responder on Linux: Avahi's daemon, reached over the system D-Bus through Avahi's
// client library (the bus is found through DBUS_SYSTEM_BUS_ADDRESS when that is set).
//
// Each instance has a client connection and a thread of its own running Avahi's simple poll; the
// caller's requests reach that thread through a command queue, so neither a registration nor an
// unregister request waits for the daemon. A released instance's thread finishes the command it
// runs, frees the client (which removes what is still registered) and ends by itself: releasing
// never waits for the daemon either.
//
// A service is published in two entry groups: the address records of its own host name (IPv4
// only, since the control server listens on IPv4; one per interface, without reverse records,
// which belong to the machine's own host name) and the service (PTR, SRV, TXT). A name that
// collides, on this machine or on the network, is replaced by Avahi's alternative ("Studio #2",
// "host-2") and that name stays the registered one; a withdrawal removes whatever name it ended up
// with.
//
// The address records follow the interfaces: the thread listens to the kernel's notices of IPv4
// addresses and links (netlink) and publishes the host's addresses again when they changed. A
// daemon that goes away (restarted, crashed) is waited for: once it is back every registration is
// published again under the names it holds and the addresses of that moment. Only the first
// connection, at creation, must find the daemon running.

#include <memory>
#include <string>

#include "support/result.hpp"
#include "platform/dns_sd_responder.hpp"

namespace corvalin::platform::avahi {

// A daemon that does not run yet is waited for. The error is Avahi's own text (no system bus,
// for one) or the system's for a thread.
[[nodiscard]] Result<std::unique_ptr<DnsSdResponder>, std::string> create_avahi_responder();

}  // namespace corvalin::platform::avahi

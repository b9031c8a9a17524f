#pragma once

// A sandbox for tests against a real avahi-daemon: a network namespace of the test's own holding
// only `lo` (so every multicast packet stays inside it), a private dbus-daemon with a system-bus
// configuration of our own, and an avahi-daemon allowed on `lo` only, started inside the namespace
// with a private /run/avahi-daemon. Everything is ended by its PID and the namespace deleted
// when the sandbox goes. This process stays outside the namespace: it reaches the daemon over the
// bus socket, which is a file.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/result.hpp"

namespace corvalin::discovery::testing {

// One resolved service as avahi-browse reports it.
struct BrowsedService {
  std::string protocol;  // "IPv4"
  std::string name;      // unescaped
  std::string host;
  std::string address;
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // sorted
};

// The service of that name among those found, or null.
const BrowsedService* find_named(const std::vector<BrowsedService>& services, const std::string& name);

class AvahiSandbox {
 public:
  // Why the sandbox cannot be made here (no right to make namespaces, a tool missing), or the
  // sandbox. Without the daemon only the bus runs.
  [[nodiscard]] static Result<std::unique_ptr<AvahiSandbox>, std::string> create(bool start_daemon = true);
  ~AvahiSandbox();
  AvahiSandbox(const AvahiSandbox&) = delete;
  AvahiSandbox& operator=(const AvahiSandbox&) = delete;

  const std::string& bus_address() const { return bus_address_; }
  std::string netns_path() const { return "/run/netns/" + netns_; }

  // The _corvalin._tcp services resolved now (avahi-browse -rpt).
  std::vector<BrowsedService> browse() const;
  // Browses until `holds` is true of what was found or 10 s pass; what was found last.
  std::vector<BrowsedService> browse_until(const std::function<bool(const std::vector<BrowsedService>&)>& holds) const;

  // Starts a client program of the daemon (avahi-publish ...) on the private bus; ended with the sandbox.
  [[nodiscard]] Result<void, std::string> start_client(const std::string& program, std::vector<std::string> args);

  // Starts a program inside the namespace (ip netns exec) with the private bus and `env` added;
  // the caller owns it.
  [[nodiscard]] Result<support::Child, std::string> spawn_inside(const std::string& program, std::vector<std::string> args,
                                                                 std::vector<std::pair<std::string, std::string>> env) const;

  // Starts the avahi-daemon (again) and waits until it serves.
  [[nodiscard]] Result<void, std::string> start_daemon();
  // Ends the avahi-daemon by its PID with `signal` and waits for it.
  void stop_daemon(int signal = SIGTERM);

  // Runs `ip ARGS` on the namespace (ip -n NAME ARGS): addresses, links.
  [[nodiscard]] Result<void, std::string> configure_network(std::vector<std::string> args) const;

 private:
  AvahiSandbox() = default;
  [[nodiscard]] Result<void, std::string> set_up(bool start_daemon);
  [[nodiscard]] Result<void, std::string> start_bus();

  std::string folder_;
  std::string netns_;
  bool netns_made_ = false;
  std::string bus_address_;
  std::optional<support::Child> bus_;
  pid_t daemon_ = -1;
  std::vector<support::Child> clients_;
};

// Makes the sandbox for the running test into `sandbox`. When it cannot be made here, the test
// fails under CI=true (these tests must run there) and is skipped elsewhere, saying why;
// `sandbox` stays empty.
void make_sandbox_for_test(bool start_daemon, std::unique_ptr<AvahiSandbox>& sandbox);

}  // namespace corvalin::discovery::testing

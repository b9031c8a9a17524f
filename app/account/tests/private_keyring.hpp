#pragma once

// A real Secret Service for tests, never the user's: a private session bus (dbus-daemon) and a
// gnome-keyring-daemon on it, with a private HOME and XDG folders set before the bus starts (a
// daemon the bus activates takes the bus's environment). The login keyring is created unlocked
// with an empty password, given as one newline on standard input. Both end with the fixture, by
// their process groups.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/process.hpp"

namespace corvalin::account::testing {

class PrivateKeyring {
 public:
  PrivateKeyring() {
    char pattern[] = "/tmp/corvalin-keyring-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) return;
    root_ = made;
    for (const char* folder : {".config", ".local/share", ".cache", "run"})
      std::filesystem::create_directories(root_ / folder);
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    env_ = {{"HOME", root_.string()},
            {"XDG_CONFIG_HOME", (root_ / ".config").string()},
            {"XDG_DATA_HOME", (root_ / ".local/share").string()},
            {"XDG_CACHE_HOME", (root_ / ".cache").string()},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()}};
    const std::string bus = (root_ / "bus").string();
    // What the bus starts (the keyring's unlock prompter) finds no display: no dialog on the
    // developer's screen, and a prompt is dismissed at once.
    auto bus_env = env_;
    bus_env.insert(bus_env.end(), {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    auto daemon = support::Child::spawn(
        {"dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus}, bus_env},
        support::ProcessGroup::Own);
    if (!daemon) return;
    bus_ = std::make_unique<support::Child>(std::move(*daemon));
    address_ = "unix:path=" + bus;
    if (!wait_for(bus)) return;
    env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", address_);
    auto keyring = support::Child::spawn(
        {"sh", {"-c", "printf '\\n' | exec gnome-keyring-daemon --unlock --components=secrets --foreground"}, env_},
        support::ProcessGroup::Own);
    if (!keyring) return;
    keyring_ = std::make_unique<support::Child>(std::move(*keyring));
    ready_ = wait_for_service();
  }

  ~PrivateKeyring() {
    for (auto* child : {keyring_.get(), bus_.get()}) {
      if (child == nullptr) continue;
      child->kill();
      (void)child->wait();
    }
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  bool ready() const { return ready_; }
  // The environment of a process that uses this keyring (HOME, XDG folders, the bus).
  const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }
  const std::string& bus_address() const { return address_; }

  // secret-tool lookup of the item; nothing when it finds none.
  std::optional<std::string> lookup(const std::string& service, const std::string& account) const {
    auto found = support::run({"secret-tool", {"lookup", "service", service, "account", account}, env_}, std::chrono::seconds(30));
    if (!found || !found->status.success()) return std::nullopt;
    return found->stdout_bytes;
  }
  // Locks the login keyring, as a locked session does. It stays locked: nobody can answer the
  // unlock prompt here.
  bool lock() const {
    auto locked = support::run({"dbus-send",
                                {"--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                 "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/collection/login"},
                                env_},
                               std::chrono::seconds(30));
    return locked && locked->status.success();
  }
  bool store(const std::string& service, const std::string& account, const std::string& value) const {
    const std::string script = "printf '%s' \"$VALUE\" | secret-tool store --label=test service \"$1\" account \"$2\"";
    auto env = env_;
    env.emplace_back("VALUE", value);
    auto stored = support::run({"sh", {"-c", script, "sh", service, account}, env}, std::chrono::seconds(30));
    return stored && stored->status.success();
  }

 private:
  static bool wait_for(const std::filesystem::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(path)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Until the keyring owns org.freedesktop.secrets on the bus.
  bool wait_for_service() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto owner = support::run({"dbus-send",
                                 {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                                 env_},
                                std::chrono::seconds(10));
      if (owner && owner->stdout_bytes.find("boolean true") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::string address_;
  std::unique_ptr<support::Child> bus_;
  std::unique_ptr<support::Child> keyring_;
  bool ready_ = false;
};

}  // namespace corvalin::account::testing

#include "platform/linux/avahi_responder.hpp"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "support/log.hpp"
#include "support/process.hpp"

namespace corvalin::platform::avahi {

namespace {

constexpr std::string_view log_target = "corvalin_core::discovery";
const std::string stopped_text = "the DNS-SD responder has stopped";
// Alternative names tried for one local collision before the registration gives up.
constexpr int max_local_attempts = 16;

std::string without_trailing_dot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

std::string avahi_text(int error) { return avahi_strerror(error); }

// Takes an avahi-allocated string.
std::string adopt(char* text) {
  std::string copy = text ? text : "";
  avahi_free(text);
  return copy;
}

// One IPv4 address of an interface that is up.
struct HostAddress {
  AvahiIfIndex interface = 0;
  std::uint32_t address = 0;  // network byte order

  friend auto operator<=>(const HostAddress&, const HostAddress&) = default;
};

// The machine's IPv4 addresses now, sorted.
std::vector<HostAddress> interface_addresses() {
  std::vector<HostAddress> addresses;
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return addresses;
  for (ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_UP)) continue;
    addresses.push_back({static_cast<AvahiIfIndex>(if_nametoindex(entry->ifa_name)),
                         reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr});
  }
  freeifaddrs(interfaces);
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

// A socket on which the kernel reports IPv4 addresses added or removed and interfaces going up or
// down; -1 (with a warning) when it cannot be had, and the addresses are then read only when a
// service is published.
int open_address_monitor() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) {
    log::warn(log_target, "DNS-SD responder cannot follow address changes", {{"error", support::os_error_text(errno)}});
    return -1;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    log::warn(log_target, "DNS-SD responder cannot follow address changes", {{"error", support::os_error_text(errno)}});
    close(fd);
    return -1;
  }
  return fd;
}

struct Loop;

// One registered service, owned by the loop thread. It is published (its groups exist) while the
// client is connected; a lost daemon unpublishes it and the next connection publishes it again.
struct Registration {
  Loop* loop = nullptr;
  std::string instance_name;  // the registered name: an alternative after a collision
  std::string type;           // "_corvalin._tcp"
  std::string domain;         // "local"
  std::string host_name;      // "label-0123abcd.local", an alternative after a collision
  std::uint16_t port = 0;
  std::vector<TxtEntry> txt;
  bool automatic_addresses = false;
  AvahiEntryGroup* host_group = nullptr;
  AvahiEntryGroup* service_group = nullptr;
  std::vector<HostAddress> addresses;  // what host_group publishes

  ~Registration() { unpublish(); }

  bool published() const { return service_group != nullptr; }

  // Freeing a group removes its records from the network (when the daemon is still there).
  void unpublish() {
    if (service_group) avahi_entry_group_free(service_group);
    if (host_group) avahi_entry_group_free(host_group);
    service_group = nullptr;
    host_group = nullptr;
    addresses.clear();
  }
};

void on_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata);
void on_client_state(AvahiClient* client, AvahiClientState state, void* userdata);
void on_address_notice(AvahiWatch* watch, int fd, AvahiWatchEvent event, void* userdata);

// The state shared by an instance's handle and its thread. Avahi's objects are touched only on
// the thread (and, before it starts or when it could not start, by create).
struct Loop {
  AvahiSimplePoll* poll = nullptr;
  AvahiClient* client = nullptr;
  int address_monitor = -1;
  AvahiWatch* address_watch = nullptr;
  bool reconnect_due = false;  // the daemon went away; a new client is made after this iteration

  std::mutex mutex;
  std::deque<std::function<void()>> commands;  // guarded by mutex
  bool released = false;                       // guarded by mutex: the handle is gone
  bool finished = false;                       // guarded by mutex: no command will run any more

  std::map<std::string, std::unique_ptr<Registration>> registrations;  // by full name as given

  ~Loop() { free_avahi(); }

  void free_avahi() {
    registrations.clear();
    if (client) avahi_client_free(client);
    if (address_watch) avahi_simple_poll_get(poll)->watch_free(address_watch);
    if (address_monitor >= 0) close(address_monitor);
    if (poll) avahi_simple_poll_free(poll);
    client = nullptr;
    address_watch = nullptr;
    address_monitor = -1;
    poll = nullptr;
  }

  void watch_addresses() {
    address_monitor = open_address_monitor();
    if (address_monitor < 0) return;
    const AvahiPoll* api = avahi_simple_poll_get(poll);
    address_watch = api->watch_new(api, address_monitor, AVAHI_WATCH_IN, on_address_notice, this);
  }

  bool post(std::function<void()> command) {
    std::lock_guard lock(mutex);
    if (finished) return false;
    commands.push_back(std::move(command));
    avahi_simple_poll_wakeup(poll);
    return true;
  }

  void stop_running() { avahi_simple_poll_quit(poll); }

  // The loop thread's body.
  void run() {
    log::set_thread_name("corvalin-dns-sd");
    while (true) {
      const int outcome = avahi_simple_poll_iterate(poll, -1);
      std::deque<std::function<void()>> batch;
      bool leave = outcome != 0;
      {
        std::lock_guard lock(mutex);
        batch.swap(commands);
        leave = leave || released;
        if (leave) finished = true;
      }
      for (auto& command : batch) command();
      if (leave) break;
      if (reconnect_due) reconnect();
    }
    // Unanswered commands were run above or never queued; what is registered goes with the client.
    free_avahi();
  }

  bool connected() const { return client && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING; }

  // The daemon went away (a restart, a crash): a new client waits for it to come back and, once
  // it runs, every registration is published again under its current names and addresses. Never
  // called from inside the old client's callback, which must not free it.
  void reconnect() {
    reconnect_due = false;
    for (auto& [full_name, registration] : registrations) registration->unpublish();
    if (client) avahi_client_free(client);
    client = nullptr;
    int error = 0;
    AvahiClient* fresh = avahi_client_new(avahi_simple_poll_get(poll), AVAHI_CLIENT_NO_FAIL, on_client_state,
                                          this, &error);
    if (!fresh) {
      log::warn(log_target, "DNS-SD responder cannot wait for the daemon", {{"error", avahi_text(error)}});
      stop_running();
      return;
    }
    client = fresh;
  }

  void add(const ServiceDescription& description) {
    const std::string key = full_name_of(description);
    registrations.erase(key);
    auto registration = std::make_unique<Registration>();
    registration->loop = this;
    registration->instance_name = description.instance_name;
    const std::string type = without_trailing_dot(description.service_type);
    const auto dot = type.rfind('.');  // "_corvalin._tcp" + "." + "local"
    registration->type = type.substr(0, dot);
    registration->domain = type.substr(dot + 1);
    registration->host_name = without_trailing_dot(description.host_name);
    registration->port = description.port;
    registration->txt = description.txt;
    registration->automatic_addresses = description.automatic_addresses;
    Registration& added = *registration;
    registrations.emplace(key, std::move(registration));
    // Without a daemon it waits for the next connection.
    if (connected()) publish(added);
  }

  void remove(const std::string& full_name) { registrations.erase(full_name); }

  // What failed to publish is taken off the network again; it is retried with the next connection.
  void publish(Registration& registration) {
    if (!publish_host(registration) || !publish_service(registration)) registration.unpublish();
  }

  void publish_all() {
    for (auto& [full_name, registration] : registrations)
      if (!registration->published()) publish(*registration);
  }

  // The interfaces' addresses changed: every host whose published addresses differ is published
  // again (the group is reset and probed anew; the service's records stay).
  void follow_addresses() {
    if (!connected()) return;  // the next connection publishes the addresses of its moment
    const auto current = interface_addresses();
    for (auto& [full_name, registration] : registrations) {
      if (!registration->published() || !registration->automatic_addresses || registration->addresses == current)
        continue;
      log::info(log_target, "interface addresses changed; DNS-SD host records follow",
                {{"host", registration->host_name}, {"addresses", static_cast<std::uint64_t>(current.size())}});
      const std::string host = registration->host_name;
      if (publish_host(*registration) && registration->host_name != host) publish_service(*registration);
    }
  }

  // The host name's addresses: every IPv4 address of an interface that is up, on its interface.
  // A local collision moves to an alternative host name. False when nothing could be published.
  bool publish_host(Registration& registration) {
    if (!registration.automatic_addresses) return true;
    if (!registration.host_group) {
      registration.host_group = avahi_entry_group_new(client, on_group_state, &registration);
      if (!registration.host_group) return fail(registration, avahi_client_errno(client));
    }
    const auto addresses = interface_addresses();
    int error = 0;
    for (int attempt = 0; attempt < max_local_attempts; ++attempt) {
      avahi_entry_group_reset(registration.host_group);
      error = 0;
      for (auto entry = addresses.begin(); entry != addresses.end() && error == 0; ++entry) {
        AvahiAddress address{};
        address.proto = AVAHI_PROTO_INET;
        address.data.ipv4.address = entry->address;
        error = avahi_entry_group_add_address(registration.host_group, entry->interface, AVAHI_PROTO_UNSPEC,
                                              AVAHI_PUBLISH_NO_REVERSE, registration.host_name.c_str(), &address);
      }
      if (error == AVAHI_ERR_COLLISION) {
        rename_host(registration);
        continue;
      }
      // No address at all (no interface up): an empty group cannot be committed; the service goes alone.
      if (error == 0 && !addresses.empty()) error = avahi_entry_group_commit(registration.host_group);
      break;
    }
    registration.addresses = error == 0 ? addresses : std::vector<HostAddress>{};
    return error == 0 || fail(registration, error);
  }

  // The service's records. A local collision moves to an alternative instance name.
  bool publish_service(Registration& registration) {
    if (!registration.service_group) {
      registration.service_group = avahi_entry_group_new(client, on_group_state, &registration);
      if (!registration.service_group) return fail(registration, avahi_client_errno(client));
    }
    AvahiStringList* txt = nullptr;
    // avahi_string_list_add prepends, and the list goes on the wire from its end: entries added
    // in their order go out in that order.
    for (auto entry = registration.txt.begin(); entry != registration.txt.end(); ++entry)
      txt = avahi_string_list_add_pair_arbitrary(txt, entry->key.c_str(),
                                                 reinterpret_cast<const std::uint8_t*>(entry->value.data()),
                                                 entry->value.size());
    int error = 0;
    for (int attempt = 0; attempt < max_local_attempts; ++attempt) {
      avahi_entry_group_reset(registration.service_group);
      error = avahi_entry_group_add_service_strlst(
          registration.service_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags{},
          registration.instance_name.c_str(), registration.type.c_str(), registration.domain.c_str(),
          registration.automatic_addresses ? registration.host_name.c_str() : nullptr, registration.port, txt);
      if (error == AVAHI_ERR_COLLISION) {
        rename_service(registration);
        continue;
      }
      if (error == 0) error = avahi_entry_group_commit(registration.service_group);
      break;
    }
    avahi_string_list_free(txt);
    return error == 0 || fail(registration, error);
  }

  void rename_service(Registration& registration) {
    registration.instance_name = adopt(avahi_alternative_service_name(registration.instance_name.c_str()));
    log::info(log_target, "DNS-SD service name in use; using an alternative",
              {{"name", registration.instance_name}});
  }

  void rename_host(Registration& registration) {
    registration.host_name = adopt(avahi_alternative_host_name(registration.host_name.c_str()));
    log::info(log_target, "DNS-SD host name in use; using an alternative", {{"host", registration.host_name}});
  }

  bool fail(const Registration& registration, int error) {
    log::warn(log_target, "DNS-SD registration failed",
              {{"name", registration.instance_name}, {"error", avahi_text(error)}});
    return false;
  }

  // A group's records collided with another responder's on the network: the host name or the
  // instance name moves to its alternative and the group is published again.
  void on_collision(Registration& registration, AvahiEntryGroup* group) {
    if (group == registration.host_group) {
      rename_host(registration);
      if (publish_host(registration)) publish_service(registration);  // the SRV names the host
    } else {
      rename_service(registration);
      publish_service(registration);
    }
  }
};

void on_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
  auto& registration = *static_cast<Registration*>(userdata);
  // Called from inside avahi_entry_group_new as well, before the group pointer is stored.
  if (group != registration.host_group && group != registration.service_group) return;
  switch (state) {
    case AVAHI_ENTRY_GROUP_COLLISION:
      registration.loop->on_collision(registration, group);
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      registration.loop->fail(registration, avahi_client_errno(avahi_entry_group_get_client(group)));
      break;
    default:
      break;
  }
}

// Reached on the loop thread, and from inside avahi_client_new (before it returns the client) on
// the thread that makes the client.
void on_client_state(AvahiClient* client, AvahiClientState state, void* userdata) {
  auto& loop = *static_cast<Loop*>(userdata);
  loop.client = client;
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      loop.publish_all();
      break;
    case AVAHI_CLIENT_FAILURE:
      log::warn(log_target, "DNS-SD responder lost the daemon; waiting for it to return",
                {{"error", avahi_text(avahi_client_errno(client))}});
      loop.reconnect_due = true;
      break;
    default:
      break;
  }
}

void on_address_notice(AvahiWatch*, int fd, AvahiWatchEvent, void* userdata) {
  // The notices themselves are not read: what counts is the addresses after all of them. A
  // queue that overflowed (ENOBUFS) is a change too.
  char buffer[8192];
  while (true) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0 || (got < 0 && (errno == ENOBUFS || errno == EINTR))) continue;
    break;
  }
  static_cast<Loop*>(userdata)->follow_addresses();
}

class AvahiResponder final : public DnsSdResponder {
 public:
  explicit AvahiResponder(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}

  ~AvahiResponder() override {
    std::lock_guard lock(loop_->mutex);
    loop_->released = true;
    if (!loop_->finished) avahi_simple_poll_wakeup(loop_->poll);
  }

  Result<void, std::string> register_service(const ServiceDescription& description) override {
    if (auto checked = check_description(description); !checked) return checked;
    if (!loop_->post([loop = loop_.get(), description] { loop->add(description); }))
      return make_unexpected(stopped_text);
    return {};
  }

  Result<UnregisterReply, std::string> unregister_service(const std::string& full_name) override {
    auto [reply, outcome] = support::oneshot<Result<void, std::string>>();
    auto shared_reply = std::make_shared<decltype(reply)>(std::move(reply));
    // A command dropped unrun (the loop ended first) drops the reply: the channel closes.
    if (!loop_->post([loop = loop_.get(), full_name, shared_reply] {
          loop->remove(full_name);
          std::move(*shared_reply).send(Result<void, std::string>{});
        }))
      return make_unexpected(stopped_text);
    return std::move(outcome);
  }

 private:
  std::shared_ptr<Loop> loop_;
};

}  // namespace

Result<std::unique_ptr<DnsSdResponder>, std::string> create_avahi_responder() {
  auto loop = std::make_shared<Loop>();
  loop->poll = avahi_simple_poll_new();
  if (!loop->poll) return make_unexpected(std::string("could not create the DNS-SD responder's poller"));
  int error = 0;
  // A daemon not running yet is waited for as after a loss (reconnect): what is registered
  // meanwhile is published once it runs.
  AvahiClient* client = avahi_client_new(avahi_simple_poll_get(loop->poll), AVAHI_CLIENT_NO_FAIL, on_client_state,
                                         loop.get(), &error);
  loop->client = client;
  if (!client) return make_unexpected(avahi_text(error));
  // Made here, on the caller's thread, so it sees the same network as the loop thread.
  loop->watch_addresses();
  try {
    // The thread holds the loop until it ends; the handle may go first.
    std::thread([loop] { loop->run(); }).detach();
  } catch (const std::system_error& failure) {
    return make_unexpected(std::string(failure.what()));
  }
  return std::unique_ptr<DnsSdResponder>(std::make_unique<AvahiResponder>(std::move(loop)));
}

}  // namespace corvalin::platform::avahi

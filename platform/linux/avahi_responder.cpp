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
#include <net/if.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "support/log.hpp"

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

struct Loop;

// One registered service, owned by the loop thread.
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

  ~Registration() {
    // Freeing a group removes its records from the network.
    if (service_group) avahi_entry_group_free(service_group);
    if (host_group) avahi_entry_group_free(host_group);
  }
};

void on_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata);

// The state shared by an instance's handle and its thread. Avahi's objects are touched only on
// the thread (and, before it starts or when it could not start, by create).
struct Loop {
  AvahiSimplePoll* poll = nullptr;
  AvahiClient* client = nullptr;

  std::mutex mutex;
  std::deque<std::function<void()>> commands;  // guarded by mutex
  bool released = false;                       // guarded by mutex: the handle is gone
  bool finished = false;                       // guarded by mutex: no command will run any more

  std::map<std::string, std::unique_ptr<Registration>> registrations;  // by full name as given

  ~Loop() { free_avahi(); }

  void free_avahi() {
    registrations.clear();
    if (client) avahi_client_free(client);
    if (poll) avahi_simple_poll_free(poll);
    client = nullptr;
    poll = nullptr;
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
    }
    // Unanswered commands were run above or never queued; what is registered goes with the client.
    free_avahi();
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
    if (auto published = publish_host(added) && publish_service(added); !published) registrations.erase(key);
  }

  void remove(const std::string& full_name) { registrations.erase(full_name); }

  // The host name's addresses: every IPv4 address of an interface that is up, on its interface.
  // A local collision moves to an alternative host name. False when nothing could be published.
  bool publish_host(Registration& registration) {
    if (!registration.automatic_addresses) return true;
    if (!registration.host_group) {
      registration.host_group = avahi_entry_group_new(client, on_group_state, &registration);
      if (!registration.host_group) return fail(registration, avahi_client_errno(client));
    }
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) interfaces = nullptr;
    int error = 0;
    for (int attempt = 0; attempt < max_local_attempts; ++attempt) {
      avahi_entry_group_reset(registration.host_group);
      error = 0;
      int added = 0;
      for (ifaddrs* entry = interfaces; entry && error == 0; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_UP)) continue;
        AvahiAddress address{};
        address.proto = AVAHI_PROTO_INET;
        address.data.ipv4.address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        const auto index = static_cast<AvahiIfIndex>(if_nametoindex(entry->ifa_name));
        error = avahi_entry_group_add_address(registration.host_group, index, AVAHI_PROTO_UNSPEC,
                                              AVAHI_PUBLISH_NO_REVERSE, registration.host_name.c_str(), &address);
        ++added;
      }
      if (error == AVAHI_ERR_COLLISION) {
        rename_host(registration);
        continue;
      }
      // No address at all (no interface up): an empty group cannot be committed; the service goes alone.
      if (error == 0 && added > 0) error = avahi_entry_group_commit(registration.host_group);
      break;
    }
    if (interfaces) freeifaddrs(interfaces);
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

void on_client_state(AvahiClient* client, AvahiClientState state, void* userdata) {
  if (state != AVAHI_CLIENT_FAILURE) return;
  auto& loop = *static_cast<Loop*>(userdata);
  log::warn(log_target, "DNS-SD responder lost the daemon", {{"error", avahi_text(avahi_client_errno(client))}});
  // Only reached on the loop thread: create has returned by the time the daemon can go away.
  loop.stop_running();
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
  loop->client = avahi_client_new(avahi_simple_poll_get(loop->poll), AvahiClientFlags{}, on_client_state,
                                  loop.get(), &error);
  if (!loop->client) return make_unexpected(avahi_text(error));
  try {
    // The thread holds the loop until it ends; the handle may go first.
    std::thread([loop] { loop->run(); }).detach();
  } catch (const std::system_error& failure) {
    return make_unexpected(std::string(failure.what()));
  }
  return std::unique_ptr<DnsSdResponder>(std::make_unique<AvahiResponder>(std::move(loop)));
}

}  // namespace corvalin::platform::avahi

// The program's advertisement seen from outside it, inside a network namespace of the test's own:
// `corvalin serve` runs there with a private bus and avahi-daemon; the test browses, renames
// through the control door and shuts the agent down.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/discovery/tests/avahi_sandbox.hpp"
#include "core/discovery/tests/mdns_query.hpp"
#include "core/server/testing/test_phone.hpp"
#include "support/process.hpp"

namespace corvalin::discovery {
namespace {

using testing::AvahiSandbox;
using testing::BrowsedService;
using testing::find_named;

// The first eight characters of this id end every advertised host name the tests expect, and the
// whole id is the TXT record's "id=" value.
const std::string device_id = "0123abcd-4567-4ef0-8123-456789abcdef";

// One request line to the control door and its answer.
nlohmann::json ask_door(const std::filesystem::path& socket_path, const nlohmann::json& request) {
  // Connects, writes the request as one JSON line, then reads a byte at a time until a newline,
  // end of stream or a read error; whatever arrived before that is the answer.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most one byte less than the buffer keeps a terminating zero, since `address` starts
  // zeroed.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  // Without this receive timeout, an agent that never answers would block the read loop and the
  // test forever; after ten seconds read returns -1 and the loop ends.
  timeval wait{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string answer;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string line = request.dump() + "\n";
    if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char c = 0;
      while (read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
    }
  }
  close(fd);
  // Parsing without exceptions turns an empty or cut-off answer into a discarded value instead of
  // throwing.
  return nlohmann::json::parse(answer, nullptr, false);
}

// What a phone in the namespace that connects to `address`:`port` and identifies itself gets.
std::optional<nlohmann::json> desktop_info_at(const std::string& netns_path, const std::string& address,
                                              std::uint16_t port) {
  // The socket is made inside the namespace, so the phone's connection comes from the namespace's
  // own network rather than the host's.
  auto fd = testing::tcp_socket_inside(netns_path);
  if (!fd) return std::nullopt;
  auto phone = server::testing::TestPhone::connect(address, port, {.socket_fd = *fd});
  if (!phone || !(*phone)->send(nlohmann::json{{"type", "identify"}})) return std::nullopt;
  // Empty when the connection, the identify message or the wait for a "desktop_info" reply fails.
  return (*phone)->receive_type("desktop_info");
}

class ServeAdvertisementTest : public ::testing::Test {
 protected:
  void start(bool with_daemon) {
    // When no sandbox could be made, start returns with no agent and no home; each test then stops
    // on IsSkipped or HasFatalFailure.
    testing::make_sandbox_for_test(with_daemon, sandbox_);
    if (!sandbox_) return;
    // The process id keeps concurrent test processes apart; the removal clears anything left by an
    // earlier run with the same id.
    home_ = std::filesystem::temp_directory_path() / ("corvalin-serve-" + std::to_string(getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ / ".config" / "Corvalin");
    std::filesystem::create_directories(home_ / "tmp");
    // The agent takes its device id and computer name from this file, so the advertised name, host
    // and TXT record all derive from these two values.
    std::ofstream(home_ / ".config" / "Corvalin" / "config.json")
        << nlohmann::json{{"device_id", device_id}, {"computer_name", "Alice's MacBook Pro"}}.dump();
    door_ = home_ / "door" / "control.sock";

    // Every directory the agent uses is pointed into `home_`, which is where `logged` later finds
    // its log files.
    auto agent = sandbox_->spawn_inside(CORVALIN_PROGRAM,
                                        {"--world", CORVALIN_SOURCE_DIR "/tools/worlds/default.json", "serve",
                                         "--control-socket", door_.string()},
                                        {{"HOME", home_.string()},
                                         {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                                         {"XDG_STATE_HOME", (home_ / ".state").string()},
                                         {"TMPDIR", (home_ / "tmp").string()}});
    ASSERT_TRUE(agent) << agent.error();
    agent_.emplace(std::move(*agent));
    // "corvalin: serving phones on port N" once it serves.
    const int out = agent_->take_stdout();
    support::LineReader reader(out);
    std::string line;
    while (reader.next(line) == support::LineReader::Status::Line) {
      if (const auto at = line.find("on port "); at != std::string::npos) {
        // "on port " is eight characters, so the number starts right after them; "corvalin:
        // serving phones on port 40123" gives 40123.
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(at + 8)));
        break;
      }
    }
    close(out);
    // A zero port means stdout ended without that line; the agent is killed first so that reading
    // its stderr to the end cannot wait forever.
    if (port_ == 0) {
      agent_->kill();
      std::string error_output;
      const int err = agent_->take_stderr();
      support::LineReader errors(err);
      while (errors.next(line) == support::LineReader::Status::Line) error_output += line + "\n";
      close(err);
      FAIL() << "the agent did not start:\n" << error_output;
    }
  }

  void TearDown() override {
    if (agent_) {
      agent_->kill();
      (void)agent_->wait();
    }
    // `home_` is still empty when start returned before making the sandbox home.
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  static std::string message_of(const nlohmann::json& record) {
    // Lines that failed to parse, or records without an object "fields", give an empty message,
    // which only an empty prefix matches.
    if (!record.is_object() || !record.contains("fields") || !record["fields"].is_object()) return {};
    return record["fields"].value("message", "");
  }

  // The log records whose message begins with `prefix`.
  std::vector<nlohmann::json> logged(const std::string& prefix) const {
    std::vector<nlohmann::json> records;
    const auto logs = home_ / ".state" / "Corvalin" / "logs";
    if (!std::filesystem::exists(logs)) return records;
    for (const auto& file : std::filesystem::directory_iterator(logs)) {
      std::ifstream in(file.path());
      for (std::string line; std::getline(in, line);) {
        auto record = nlohmann::json::parse(line, nullptr, false);
        // rfind at position 0 is a starts-with test.
        if (message_of(record).rfind(prefix, 0) == 0) records.push_back(record);
      }
    }
    return records;
  }

  std::unique_ptr<AvahiSandbox> sandbox_;
  std::filesystem::path home_;
  std::filesystem::path door_;
  std::optional<support::Child> agent_;
  std::uint16_t port_ = 0;
};

TEST_F(ServeAdvertisementTest, PhonesFindTheAgentAndARenameToAnEmptyNameAndTheShutdownFollowOnTheNetwork) {
  start(true);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;

  // browse_until returns the last browse result, so the service is looked up again in it.
  auto found = sandbox_->browse_until([](const auto& services) { return find_named(services, "Alice's MacBook Pro"); });
  const BrowsedService* service = find_named(found, "Alice's MacBook Pro");
  ASSERT_TRUE(service);
  // The apostrophe and the spaces each become a hyphen, and "-0123abcd" is appended from the
  // device id.
  EXPECT_EQ(service->host, "Alice-s-MacBook-Pro-0123abcd.local");
  EXPECT_EQ(service->address, "127.0.0.1");
  EXPECT_EQ(service->port, port_);
  EXPECT_EQ(service->txt, (std::vector<std::string>{"id=" + device_id, "name=Alice's MacBook Pro", "ver=1"}));
  // Asked on the wire as well, so the TXT strings and their order are checked as the responder
  // actually sends them.
  auto txt = testing::query_responder(sandbox_->netns_path(), {"Alice's MacBook Pro", "_corvalin", "_tcp", "local"},
                                      testing::dns_type_txt);
  ASSERT_TRUE(txt) << txt.error();
  ASSERT_FALSE(txt->empty());
  EXPECT_EQ(txt->front().txt, (std::vector<std::string>{"id=" + device_id, "name=Alice's MacBook Pro", "ver=1"}));
  // A phone reaches the agent where the advertisement points.
  const auto info = desktop_info_at(sandbox_->netns_path(), service->address, service->port);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->value("device_id", ""), device_id);

  // The settings page trims a name of spaces to nothing: an empty label cannot go on the wire, so
  // the service is advertised as "Corvalin".
  const auto renamed = ask_door(door_, {{"id", 1}, {"command", "rename"}, {"arguments", {{"name", ""}}}});
  ASSERT_TRUE(renamed.value("ok", false)) << renamed.dump();
  found = sandbox_->browse_until([](const auto& services) {
    return find_named(services, "Corvalin") && !find_named(services, "Alice's MacBook Pro");
  });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "Corvalin");
  // With an empty name the host falls back to "corvalin-pc-" plus the same eight characters of the
  // id.
  EXPECT_EQ(found[0].host, "corvalin-pc-0123abcd.local");
  EXPECT_EQ(found[0].port, port_);
  // The TXT name stays empty even though the service instance is advertised as "Corvalin".
  EXPECT_EQ(found[0].txt, (std::vector<std::string>{"id=" + device_id, "name=", "ver=1"}));

  const auto shut = ask_door(door_, {{"id", 2}, {"command", "shutdown"}});
  ASSERT_TRUE(shut.value("ok", false)) << shut.dump();
  // Waits until browsing sees no services at all; the expectation holds only if that state was
  // reached.
  EXPECT_TRUE(sandbox_->browse_until([](const auto& services) { return services.empty(); }).empty());

  // Shutdown through the door withdraws the advertisement; SIGTERM then has to end the process
  // with a successful status.
  kill(agent_->pid(), SIGTERM);
  auto status = agent_->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success()) << status->to_string();
  // Dropping the child here keeps TearDown from killing and waiting on an already reaped process.
  agent_.reset();
}

TEST_F(ServeAdvertisementTest, WithoutAResponderYetTheAgentServesPhonesAndIsAdvertisedOnceItRuns) {
  start(false);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;

  const auto info = desktop_info_at(sandbox_->netns_path(), "127.0.0.1", port_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->value("device_id", ""), device_id);
  // Starting with no responder must not be logged as a failed advertisement.
  EXPECT_TRUE(logged("mDNS advertisement failed").empty());

  // The responder started after the agent: the registration made at start is published.
  ASSERT_TRUE(sandbox_->start_daemon());
  // Only the registration made when the agent started exists here, so finding the service shows it
  // was published once the daemon came up.
  auto found = sandbox_->browse_until([](const auto& services) { return find_named(services, "Alice's MacBook Pro"); });
  const BrowsedService* service = find_named(found, "Alice's MacBook Pro");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->host, "Alice-s-MacBook-Pro-0123abcd.local");
  EXPECT_EQ(service->port, port_);

  const auto renamed = ask_door(door_, {{"id", 1}, {"command", "rename"}, {"arguments", {{"name", "Kitchen Mac"}}}});
  ASSERT_TRUE(renamed.value("ok", false)) << renamed.dump();
  found = sandbox_->browse_until([](const auto& services) {
    return find_named(services, "Kitchen Mac") && !find_named(services, "Alice's MacBook Pro");
  });
  service = find_named(found, "Kitchen Mac");
  ASSERT_TRUE(service);
  // The new name gives a new host name in the same form: spaces to hyphens, then the id's first
  // eight characters.
  EXPECT_EQ(service->host, "Kitchen-Mac-0123abcd.local");
  EXPECT_EQ(service->port, port_);
}

}  // namespace
}  // namespace corvalin::discovery

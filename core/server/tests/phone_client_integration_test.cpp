// The phone client script against the server over the simulated Mac: the real listener,
// connection tasks, shared state, broadcaster, media backend (its adapter run through perl) and
// volume controller; the test plays the user at the settings window.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/server/testing/simulated_server.hpp"
#include "support/process.hpp"

namespace corvalin::server {
namespace {

using nlohmann::json;

// One run of tools/phone_client.py; its output read line by line as JSON.
class ClientRun {
 public:
  // Runs the client with python3, passing the script path, the server's ws URL on loopback, and
  // each step as a separate argument. If the spawn fails, the failure is recorded and the object
  // is left without a child or reader, so until returns nothing at once.
  ClientRun(std::uint16_t port, std::vector<std::string> steps) {
    std::vector<std::string> args{std::string(CORVALIN_SOURCE_DIR) + "/tools/phone_client.py",
                                  "ws://127.0.0.1:" + std::to_string(port) + "/"};
    args.insert(args.end(), steps.begin(), steps.end());
    auto child = support::Child::spawn({.program = "/usr/bin/python3", .args = std::move(args), .env = {}});
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (!child) return;
    child_.emplace(std::move(*child));
    // The stdout descriptor is taken from the child, so this object owns it and the destructor
    // closes it.
    out_fd_ = child_->take_stdout();
    reader_.emplace(out_fd_);
  }
  ~ClientRun() {
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  // Reads until a message of that type (and those members) arrives; every message read is kept.
  std::optional<json> until(const json& wanted) {
    // Every line must be JSON, or json::parse throws. A line matches when each member of wanted
    // equals the line's member, and a missing member compares as null. Reading stops at the first
    // match or at the end of output, and every line read is kept in lines.
    std::string line;
    while (reader_ && reader_->next(line) == support::LineReader::Status::Line) {
      lines.push_back(json::parse(line));
      bool match = true;
      for (const auto& [key, value] : wanted.items()) match = match && lines.back().value(key, json()) == value;
      if (match) return lines.back();
    }
    return std::nullopt;
  }
  // Reads to the end and gives the exit status's code.
  int finish() {
    // Waits for a message with never=true, which none of the expected messages carry, so in
    // practice it reads until the output ends. A failed wait or a status without an exit code
    // gives -1.
    until(json{{"never", true}});
    auto status = child_->wait();
    return status && status->code() ? *status->code() : -1;
  }

  std::vector<json> lines;

 private:
  std::optional<support::Child> child_;
  int out_fd_ = -1;
  std::optional<support::LineReader> reader_;
};

class PhoneClientTest : public ::testing::Test {
 protected:
  PhoneClientTest() {
    // mkdtemp fills in the X's of this array and returns it, so home_ is a new folder of its own;
    // port 0 lets the server pick a free port.
    char folder[] = "/tmp/corvalin-phone-client-XXXXXX";
    home_ = ::mkdtemp(folder);
    auto started = testing::SimulatedServer::start({.world = std::string(CORVALIN_SOURCE_DIR) + "/tools/worlds/default.json",
                                                    .config_path = home_ / "config.json",
                                                    .osascript = CORVALIN_OSASCRIPT_STAND_IN,
                                                    .port = 0});
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (started) server_ = std::move(*started);
  }
  ~PhoneClientTest() override {
    // The server is stopped before its config folder is removed.
    server_.reset();
    std::filesystem::remove_all(home_);
  }

  // The user's decision on the request shown now.
  void decide(bool allow) {
    const auto head = server_->shared().pending_pairing();
    ASSERT_TRUE(head);
    ASSERT_TRUE(server_->shared().decide_pairing(head->request_id, allow));
  }

  std::filesystem::path home_;
  std::unique_ptr<testing::SimulatedServer> server_;
};

TEST_F(PhoneClientTest, PairLogInAndControlTheVolume) {
  ASSERT_TRUE(server_);
  // The steps fix the first eight replies in order: identify, ping, invalid JSON, a command before
  // pairing and the pair request, then pair_ok, state and artwork. The client waits for pair_ok
  // while the test allows the request.
  ClientRun first(server_->port(), {"identify", "ping", "{bad", "cmd play", "pair phone-1 Pixel", "wait pair_ok 20",
                                    "wait artwork 10"});
  const auto pending = first.until({{"type", "pair_pending"}});
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->at("queue_position"), 0);
  decide(true);
  EXPECT_EQ(first.finish(), 0);
  std::vector<std::string> types;
  // A line without a type shows as its JSON text, so an unexpected message still appears in the
  // comparison.
  for (const json& line : first.lines) types.push_back(line.value("type", line.dump()));
  ASSERT_GE(types.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 8),
            (std::vector<std::string>{"desktop_info", "pong", "error", "auth_required", "pair_pending", "pair_ok", "state",
                                      "artwork"}));
  EXPECT_EQ(first.lines[2].at("message"), "key must be a string at line 1 column 2");
  // The token comes from pair_ok, the sixth line.
  const std::string token = first.lines[5].at("token");

  // A second run logs in with that token and sets the volume to level 30. It waits for a state
  // whose volume is 0.3 and not muted, and the volume controller must report the same 0.3.
  ClientRun second(server_->port(), {"hello " + token, "wait hello_ok", "wait state", "cmd set_volume level=30",
                                     R"(wait state 10 volume={"level":0.3,"muted":false})"});
  EXPECT_EQ(second.finish(), 0);
  EXPECT_FLOAT_EQ(server_->volume().output_state().volume, 0.3f);
  for (const json& line : second.lines) EXPECT_NE(line.value("type", ""), "error") << line.dump();
}

TEST_F(PhoneClientTest, ADenialAndAPhoneLeavingTheQueuePromoteTheNext) {
  ASSERT_TRUE(server_);
  // Three clients queue at positions 0, 1 and 2. Denying the head sends denied a pair_rejected
  // with reason denied. leaving then waits to reach position 0 and closes, which promotes last to
  // position 0.
  ClientRun denied(server_->port(), {"pair phone-3 C", "wait pair_rejected 20"});
  ASSERT_TRUE(denied.until({{"type", "pair_pending"}, {"queue_position", 0}}));
  ClientRun leaving(server_->port(), {"pair phone-4 D", "wait pair_pending 20 queue_position=0", "close"});
  ASSERT_TRUE(leaving.until({{"type", "pair_pending"}, {"queue_position", 1}}));
  ClientRun last(server_->port(), {"pair phone-5 E", "wait pair_pending 20 queue_position=0"});
  ASSERT_TRUE(last.until({{"type", "pair_pending"}, {"queue_position", 2}}));

  decide(false);
  EXPECT_EQ(denied.finish(), 0);
  EXPECT_EQ(denied.lines.back(), json::parse(R"({"type":"pair_rejected","reason":"denied"})"));
  EXPECT_EQ(leaving.finish(), 0);
  EXPECT_EQ(last.finish(), 0);  // it became the head once the phone before it left
  EXPECT_EQ(last.lines.back().at("queue_position"), 0);
}

}  // namespace
}  // namespace corvalin::server

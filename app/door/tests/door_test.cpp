/*
 * Tests the control door over its Unix socket. Each test opens a door on a sandbox path, with a
 * registry of small commands, and talks to it through line clients. The commands give a plain
 * answer, throw, push events before answering, or change a counter bound as a world command. The
 * tests cover answers to well-formed and broken requests, events reaching only the asking client,
 * an overlong line ending only its own client, and the socket's permissions and the rules for its
 * folder and for files already at its path.
 */
#include "app/door/door.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "app/door/tests/line_client.hpp"
#include "core/config/tests/sandbox.hpp"
#include "support/runtime.hpp"

namespace corvalin::door {
namespace {

using namespace std::chrono_literals;

// A client that asks with one line and reads the answer.
class Client : public test::LineClient {
 public:
  using LineClient::LineClient;
  // Sends one request line and reads one answer line. If the door closes or 30 seconds pass, the
  // result is a null Json, which then fails the comparison.
  Json ask(const std::string& request) {
    send(request + "\n");
    auto answer = line();
    return answer ? Json::parse(*answer) : Json();
  }
};

// Answers with the `word` argument, or passes string_argument's error through unchanged.
support::Task<Answer> echo(Json arguments, std::shared_ptr<DoorClient>) {
  auto word = string_argument(arguments, "word");
  if (!word) co_return make_unexpected(word.error());
  co_return Json(*word);
}

support::Task<Answer> throws(Json, std::shared_ptr<DoorClient>) {
  // Throws before any co_return, so the door's handling of a command that fails partway is
  // exercised.
  throw std::runtime_error("broken");
  co_return Json();
}

// Pushes `count` events, then answers.
support::Task<Answer> ticks(Json arguments, std::shared_ptr<DoorClient> client) {
  // A missing count means no events.
  const int count = arguments.value("count", 0);
  // Emits only to the asking client and before the answer, so that client reads the events first.
  for (int i = 0; i < count; ++i) client->emit("ticks", i);
  co_return Json(count);
}

// A world command: adds `by` to the counter it runs on.
support::Task<Answer> count_up(std::shared_ptr<int> counter, Json arguments) {
  auto by = number_argument(arguments, "by");
  if (!by) co_return make_unexpected(by.error());
  *counter += static_cast<int>(*by);
  // The counter is changed in place, so the change carries into the next call.
  co_return Json(*counter);
}

class DoorTest : public ::testing::Test {
 protected:
  // The counter starts at 40, so the first two count_up calls by 1 answer 41 and then 42.
  DoorTest() {
    registry_->add("echo", &echo);
    registry_->add("throws", &throws);
    registry_->add("ticks", &ticks);
    registry_->add_world("count_up", std::make_shared<int>(40), &count_up);
  }

  Result<std::unique_ptr<ControlDoor>, std::string> open(const std::filesystem::path& path) {
    return ControlDoor::open(runtime_.executor(), path, registry_);
  }

  // The file's type and permission bits, not following a link.
  static mode_t mode_of(const std::filesystem::path& path) {
    // Zeroed so that a failed lstat gives mode 0, which matches no expected mode.
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode;
  }

  config::testing::Sandbox sandbox_;
  std::shared_ptr<DoorRegistry> registry_ = std::make_shared<DoorRegistry>();
  support::Runtime runtime_{2};
};

TEST_F(DoorTest, AnswersEachRequestWithItsIdAndSaysWhatWasWrong) {
  const auto path = sandbox_.root() / "door" / "socket";
  auto door = open(path);
  ASSERT_TRUE(door) << door.error();
  Client client(path);
  ASSERT_TRUE(client.connected());

  struct Case {
    std::string request;
    Json answer;
  };
  // The cases share one connection in order, so the two count_up results rely on each other and on
  // no earlier case changing the counter.
  const std::vector<Case> cases = {
      {R"({"id": 1, "command": "echo", "arguments": {"word": "hi"}})", {{"id", 1}, {"ok", true}, {"result", "hi"}}},
      {R"({"id": "a", "command": "echo", "arguments": {"word": 5}})",
       {{"id", "a"}, {"ok", false}, {"error", "argument `word` must be a string"}}},
      {R"({"id": 2, "command": "echo"})", {{"id", 2}, {"ok", false}, {"error", "missing argument `word`"}}},
      {R"({"id": 3, "command": "approve_everything"})",
       {{"id", 3}, {"ok", false}, {"error", "unknown command `approve_everything`"}}},
      {R"({"id": 4, "command": "echo", "arguments": [1]})",
       {{"id", 4}, {"ok", false}, {"error", "`arguments` must be an object"}}},
      {R"(not json)", {{"id", nullptr}, {"ok", false}, {"error", "unreadable request: expected ident at line 1 column 2"}}},
      {R"(["echo"])", {{"id", nullptr}, {"ok", false}, {"error", "a request is a JSON object with a string `command`"}}},
      // Nested far deeper than any request: refused as the strict reader refuses it, the door lives on.
      {std::string(100'000, '[') + std::string(100'000, ']'),
       {{"id", nullptr}, {"ok", false}, {"error", "unreadable request: recursion limit exceeded at line 1 column 128"}}},
      {R"({"id": 6, "command": "echo", "arguments": {"word": )" + std::string(100'000, '[') +
           std::string(100'000, ']') + "}}",
       {{"id", nullptr}, {"ok", false}, {"error", "unreadable request: recursion limit exceeded at line 1 column 177"}}},
      {R"({"id": 5, "command": "throws"})",
       {{"id", 5}, {"ok", false}, {"error", "command `throws` did not run to its end: broken"}}},
      // A world command runs on the part it was added with, which keeps what it changed.
      {R"({"id": 6, "command": "count_up", "arguments": {"by": 1}})", {{"id", 6}, {"ok", true}, {"result", 41}}},
      {R"({"id": 7, "command": "count_up", "arguments": {"by": 1}})", {{"id", 7}, {"ok", true}, {"result", 42}}},
      {R"({"id": 8, "command": "count_up"})", {{"id", 8}, {"ok", false}, {"error", "missing argument `by`"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(client.ask(c.request), c.answer);
  }
}

TEST_F(DoorTest, EventsReachTheClientThatAskedBeforeTheAnswer) {
  const auto path = sandbox_.root() / "door" / "socket";
  auto door = open(path);
  ASSERT_TRUE(door) << door.error();
  Client asking(path);
  Client other(path);
  // One request, then exactly three lines: the two events in order, then the answer.
  asking.send(R"({"id": 1, "command": "ticks", "arguments": {"count": 2}})" "\n");
  EXPECT_EQ(Json::parse(*asking.line()), (Json{{"event", "ticks"}, {"data", 0}}));
  EXPECT_EQ(Json::parse(*asking.line()), (Json{{"event", "ticks"}, {"data", 1}}));
  EXPECT_EQ(Json::parse(*asking.line()), (Json{{"id", 1}, {"ok", true}, {"result", 2}}));
  // The other client saw nothing of it and is answered on its own.
  EXPECT_EQ(other.ask(R"({"id": 9, "command": "echo", "arguments": {"word": "x"}})")["result"], "x");
}

TEST_F(DoorTest, ALineLongerThanTheLimitEndsItsClient) {
  const auto path = sandbox_.root() / "door" / "socket";
  auto door = open(path);
  ASSERT_TRUE(door) << door.error();
  Client client(path);
  // The limit plus one byte with no line feed must make the door close this connection, which
  // line() reports as nullopt.
  client.send(std::string(max_request_bytes + 1, 'x'));
  EXPECT_EQ(client.line(), std::nullopt);
  // A new client then shows the door itself kept serving.
  Client next(path);
  EXPECT_EQ(next.ask(R"({"id": 1, "command": "echo", "arguments": {"word": "still here"}})")["result"], "still here");
}

TEST_F(DoorTest, TheSocketIsPrivateToTheUser) {
  const auto path = sandbox_.root() / "made" / "socket";
  {
    auto door = open(path);
    ASSERT_TRUE(door) << door.error();
    // The door creates the missing folder with mode 0700 and the socket with mode 0600.
    EXPECT_EQ(mode_of(path.parent_path()), S_IFDIR | 0700u);
    EXPECT_EQ(mode_of(path), S_IFSOCK | 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // closing the door removes it

  // Keeps the door opened by the last case alive, so its socket goes on answering to the end of
  // the test.
  std::unique_ptr<ControlDoor> live_door;  // a door that keeps answering
  struct Case {
    std::string name;
    std::function<std::filesystem::path()> prepare;  // gives the socket path
    std::optional<std::string> error_part;           // nothing: the door opens
  };
  const std::vector<Case> cases = {
      {"a folder others may enter",
       [&] {
         const auto folder = sandbox_.root() / "shared";
         std::filesystem::create_directories(folder);
         ::chmod(folder.c_str(), 0755);
         return folder / "socket";
       },
       "must be a folder of this user that no one else may use (mode 0700)"},
      {"a link in place of the folder",
       [&] {
         std::filesystem::create_directories(sandbox_.root() / "real");
         ::chmod((sandbox_.root() / "real").c_str(), 0700);
         std::filesystem::create_directory_symlink(sandbox_.root() / "real", sandbox_.root() / "link");
         return sandbox_.root() / "link" / "socket";
       },
       "must be a folder of this user that no one else may use (mode 0700)"},
      {"a file at the socket's path",
       [&] {
         const auto folder = sandbox_.root() / "private";
         std::filesystem::create_directories(folder);
         ::chmod(folder.c_str(), 0700);
         sandbox_.write("private/socket", "keep me");
         return folder / "socket";
       },
       "exists and is not a socket"},
      {"a stale socket is replaced", [&] { return path; }, std::nullopt},
      {"a socket that still answers is another program's",
       [&] {
         // A door opened here keeps listening, so a second open on the same path must fail.
         const auto live = sandbox_.root() / "live" / "socket";
         auto opened = open(live);
         EXPECT_TRUE(opened) << opened.error();
         if (opened) live_door = std::move(*opened);
         return live;
       },
       "is in use by another running program"},
  };
  {
    // Leave a stale socket behind (a door whose process ended without closing it).
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // Bound but never listening, then closed: a socket file remains that nothing answers, which
    // the stale case expects the door to replace.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto socket_path = c.prepare();
    auto door = open(socket_path);
    // An expected error is matched as a substring of the door's message.
    if (c.error_part) {
      ASSERT_FALSE(door);
      EXPECT_NE(door.error().find(*c.error_part), std::string::npos) << door.error();
    } else {
      ASSERT_TRUE(door) << door.error();
      // The door opened over the stale socket accepts connections.
      EXPECT_TRUE(Client(socket_path).connected());
    }
  }
  // The refused open left the regular file and its contents as they were.
  EXPECT_EQ(config::testing::Sandbox::read(sandbox_.root() / "private" / "socket"), "keep me");
  // The failed second open neither removed nor took over the live socket.
  EXPECT_TRUE(Client(sandbox_.root() / "live" / "socket").connected()) << "the live door keeps its socket";
}

}  // namespace
}  // namespace corvalin::door

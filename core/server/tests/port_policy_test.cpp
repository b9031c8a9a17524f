/*
 * Tests bind_with_port_policy, which picks the WebSocket listening port. A nonzero settings port
 * is used as fixed; otherwise a stored last_auto_port is reused, otherwise 0 is asked for. Only a
 * reuse refused as address in use falls back to 0. An automatic port that binds is kept as
 * last_auto_port in memory and in the saved config, while a fixed port is not stored. ScriptedBind
 * replaces the bind step, so each case scripts outcomes and records the ports asked for, and the
 * traced events in the port_startup span are compared line by line; one test uses the real
 * listener against a socket holding a port.
 */
#include "core/server/port_policy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <deque>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/server/tests/server_fixture.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace corvalin::server {
namespace {

using test::ServerFixture;
namespace asio = boost::asio;

// What one scripted bind attempt gives: the bound port, or an error number.
struct Outcome {
  // A zero port makes the scripted bind answer with the port it was asked for; a nonzero error
  // makes it fail with that number as a system error.
  std::uint16_t port = 0;
  int error = 0;
};

// A bind that records the ports asked for and answers from a script.
struct ScriptedBind {
  // Shared pointers let the lambda returned by bind() and the test read and change the same record
  // and script.
  std::shared_ptr<std::vector<std::uint16_t>> asked = std::make_shared<std::vector<std::uint16_t>>();
  std::shared_ptr<std::deque<Outcome>> script = std::make_shared<std::deque<Outcome>>();

  static support::Task<Result<ServingListener, std::error_code>> answer(std::uint16_t port, Outcome outcome) {
    if (outcome.error != 0) co_return make_unexpected(std::error_code(outcome.error, std::system_category()));
    ServingListener bound;
    bound.local_address = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), outcome.port == 0 ? port : outcome.port);
    co_return bound;
  }

  BindListener bind() const {
    // Each call records the port asked for, then consumes the next scripted outcome, so a case
    // needs one outcome for each bind attempt it expects.
    return [asked = asked, script = script](std::shared_ptr<ServerShared>, std::uint16_t port) {
      asked->push_back(port);
      Outcome next = script->front();
      script->pop_front();
      return answer(port, next);
    };
  }
};

// One traced event, as the tests compare it: `event`, then the named fields in their order.
std::vector<std::string> event_line(const log::Record& record) {
  // The line is the level name, the message, then each field as name=value in record order, so
  // comparisons also check field order.
  std::vector<std::string> line{log::level_name(record.level).data(), record.message};
  for (const auto& field : record.fields) line.push_back(field.name + "=" + log::to_text(field.value));
  return line;
}

class PortPolicyTest : public ServerFixture {
 protected:
  Result<ServingListener, std::error_code> run(std::uint16_t requested_port, const BindListener& bind) {
    return runtime_.block_on(bind_with_port_policy(shared_, requested_port, bind));
  }

  std::vector<std::vector<std::string>> traced() const {
    std::vector<std::vector<std::string>> lines;
    for (const auto& record : capture_->records()) {
      // Keeps only records under the server's log target whose first span is port_startup, and
      // drops any other logging from the run.
      if (record.target == log_target && !record.spans.empty() && record.spans.front().name == "port_startup")
        lines.push_back(event_line(record));
    }
    return lines;
  }

  std::optional<std::uint16_t> saved_last_auto_port() {
    auto text = config_file();
    if (!text) return std::nullopt;
    // Reads last_auto_port back from the saved file; a missing file or a failed parse gives
    // nothing.
    auto parsed = config::parse_config(*text, [] { return config::Config{}; });
    return parsed ? parsed->last_auto_port : std::nullopt;
  }

  log::ScopedCapture capture_;
  support::Runtime runtime_{2};
};

// The traced events, as event_line gives them.
using Event = std::vector<std::string>;
Event attempt(std::uint16_t port, std::string selection) {
  return {"INFO", "starting WebSocket port binding", "event=bind_attempt", "attempted_port=" + std::to_string(port),
          "selection=" + selection};
}
Event failure(std::uint16_t port, std::string selection, std::string kind, int os_error, bool fallback) {
  return {"WARN", "WebSocket port binding failed", "event=bind_failed", "attempted_port=" + std::to_string(port),
          "selection=" + selection, "error_kind=" + kind, "os_error=" + std::to_string(os_error),
          fallback ? "fallback=true" : "fallback=false"};
}
Event success(std::uint16_t port, std::string selection) {
  return {"INFO", "WebSocket port binding succeeded", "event=bind_succeeded", "actual_port=" + std::to_string(port),
          "selection=" + selection};
}
Event saved(std::uint16_t port) {
  return {"INFO", "automatic port persistence completed", "event=save_result", "actual_port=" + std::to_string(port),
          "outcome=saved"};
}
Event skipped(std::uint16_t port) {
  return {"INFO", "automatic port persistence skipped", "event=save_result", "actual_port=" + std::to_string(port),
          "outcome=skipped", "reason=fixed_port"};
}

TEST_F(PortPolicyTest, ChoosesFallsBackAndPersistsAsTheSettingsSay) {
  struct Case {
    std::string name;
    std::uint16_t port;                          // the settings' port
    std::optional<std::uint16_t> last_auto_port;  // stored before the start
    std::vector<Outcome> script;
    std::vector<std::uint16_t> asked;
    std::optional<int> error;                    // the error returned, if any
    std::vector<Event> events;
    std::optional<std::uint16_t> stored;         // last_auto_port in the file afterwards
  };
  // Worked example, the reused port is taken: the bind is asked for 41000 and fails with
  // EADDRINUSE, traced with fallback=true. It is then asked for 0 and given 42000 under
  // automatic_fallback, and 42000 is saved. When both attempts fail, the error returned is the
  // fallback's, EMFILE.
  const std::vector<Case> cases = {
      {.name = "fresh settings", .port = 0, .last_auto_port = std::nullopt, .script = {{.port = 41000}}, .asked = {0},
       .events = {attempt(0, "automatic_initial"), success(41000, "automatic_initial"), saved(41000)},
       .stored = 41000},
      {.name = "a stored 0 is no port", .port = 0, .last_auto_port = 0, .script = {{.port = 41001}}, .asked = {0},
       .events = {attempt(0, "automatic_initial"), success(41001, "automatic_initial"), saved(41001)},
       .stored = 41001},
      {.name = "the next start reuses the port", .port = 0, .last_auto_port = 41000, .script = {{}}, .asked = {41000},
       .events = {attempt(41000, "automatic_reuse"), success(41000, "automatic_reuse"), saved(41000)},
       .stored = 41000},
      {.name = "the reused port is taken", .port = 0, .last_auto_port = 41000,
       .script = {{.error = EADDRINUSE}, {.port = 42000}}, .asked = {41000, 0},
       .events = {attempt(41000, "automatic_reuse"), failure(41000, "automatic_reuse", "AddrInUse", 98, true),
                  attempt(0, "automatic_fallback"), success(42000, "automatic_fallback"), saved(42000)},
       .stored = 42000},
      {.name = "the reused port is refused for another reason", .port = 0, .last_auto_port = 41000,
       .script = {{.error = EACCES}}, .asked = {41000}, .error = EACCES,
       .events = {attempt(41000, "automatic_reuse"), failure(41000, "automatic_reuse", "PermissionDenied", 13, false)}},
      {.name = "a free fixed port", .port = 5000, .last_auto_port = 41000, .script = {{}}, .asked = {5000},
       .events = {attempt(5000, "fixed"), success(5000, "fixed"), skipped(5000)}},
      {.name = "a fixed port in use", .port = 5000, .last_auto_port = std::nullopt, .script = {{.error = EADDRINUSE}},
       .asked = {5000}, .error = EADDRINUSE,
       .events = {attempt(5000, "fixed"), failure(5000, "fixed", "AddrInUse", 98, false)}},
      {.name = "the automatic first port is taken: no second try", .port = 0, .last_auto_port = std::nullopt,
       .script = {{.error = EADDRINUSE}}, .asked = {0}, .error = EADDRINUSE,
       .events = {attempt(0, "automatic_initial"), failure(0, "automatic_initial", "AddrInUse", 98, false)}},
      {.name = "both attempts fail: the fallback's error", .port = 0, .last_auto_port = 41000,
       .script = {{.error = EADDRINUSE}, {.error = EMFILE}}, .asked = {41000, 0}, .error = EMFILE,
       .events = {attempt(41000, "automatic_reuse"), failure(41000, "automatic_reuse", "AddrInUse", 98, true),
                  attempt(0, "automatic_fallback"), failure(0, "automatic_fallback", "Uncategorized", 24, false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first makes saved_last_auto_port report only what this case wrote.
    std::filesystem::remove(shared_->config_path);
    {
      auto settings = shared_->config.lock();
      // The previous port is set only in memory, since the file was just removed, so the policy
      // must read it from the shared config.
      settings->last_auto_port = c.last_auto_port;
    }
    capture_->clear();
    ScriptedBind bind;
    bind.script->assign(c.script.begin(), c.script.end());

    auto bound = run(c.port, bind.bind());

    EXPECT_EQ(*bind.asked, c.asked);
    if (c.error) {
      ASSERT_FALSE(bound);
      EXPECT_EQ(bound.error().value(), *c.error);
    } else {
      ASSERT_TRUE(bound) << bound.error().message();
    }
    EXPECT_EQ(traced(), c.events);
    EXPECT_EQ(saved_last_auto_port(), c.stored);
    // When nothing was saved, the in-memory value must be left as it was, for fixed ports and
    // failed binds alike.
    if (!c.stored) {
      EXPECT_EQ(shared_->config.lock()->last_auto_port, c.last_auto_port);
    }
  }
}

// The span carries component, this process's id, the requested port and the previous automatic
// port, in that order.
TEST_F(PortPolicyTest, TheSpanCarriesTheProcessAndBothPorts) {
  {
    auto settings = shared_->config.lock();
    settings->last_auto_port = 41000;
  }
  ScriptedBind bind;
  bind.script->push_back({});
  ASSERT_TRUE(run(0, bind.bind()));
  const auto records = capture_->records();
  ASSERT_FALSE(records.empty());
  const auto& span = records.front().spans.front();
  std::vector<std::string> fields;
  for (const auto& field : span.fields) fields.push_back(field.name + "=" + log::to_text(field.value));
  EXPECT_EQ(fields, (std::vector<std::string>{"component=port_startup", "process_id=" + std::to_string(::getpid()),
                                               "requested_port=0", "previous_port=41000"}));
}

// The save fails but the bind is kept: the bound port is still returned and recorded in memory,
// and the last traced event is a warning with outcome=failed.
TEST_F(PortPolicyTest, AnAutomaticPortThatCannotBeSavedIsTracedAndStaysBound) {
  make_config_folder_unwritable();
  ScriptedBind bind;
  bind.script->push_back({.port = 41000});
  auto bound = run(0, bind.bind());
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->local_address.port(), 41000);
  EXPECT_EQ(shared_->config.lock()->last_auto_port, 41000);
  const auto events = traced();
  ASSERT_FALSE(events.empty());
  // Root, whom modes do not stop, finds a file in place of the folder.
  const bool root = ::geteuid() == 0;
  EXPECT_EQ(events.back(), (Event{"WARN", "Could not save automatic port", "event=save_result", "actual_port=41000",
                                  "outcome=failed", root ? "error_kind=NotADirectory" : "error_kind=PermissionDenied",
                                  root ? "os_error=20" : "os_error=13"}));
}

// With the real listener: a port held by another socket falls back to a new one, which is stored;
// a fixed port held gives the system's error text.
TEST_F(PortPolicyTest, RealListenerFallsBackFromAHeldPort) {
  // holder binds a system-chosen loopback port and keeps it open for the whole test, so both the
  // reuse attempt and the later fixed request find it in use.
  asio::io_context context;
  asio::ip::tcp::acceptor holder(context, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t held = holder.local_endpoint().port();
  {
    auto settings = shared_->config.lock();
    settings->last_auto_port = held;
  }
  // With no bind argument, the policy binds through the real listener.
  auto bound = runtime_.block_on(bind_with_port_policy(shared_, 0));
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_NE(bound->local_address.port(), held);
  EXPECT_EQ(saved_last_auto_port(), bound->local_address.port());
  // The bound listener is shut down before the next bind attempt.
  bound->server_shutdown.send(true);

  auto fixed = runtime_.block_on(bind_with_port_policy(shared_, held));
  ASSERT_FALSE(fixed);
  EXPECT_EQ(io_error_text(fixed.error()), "Address already in use (os error 98)");
}

// Several numbers map to one kind, and a number with no kind of its own, such as EMFILE, is
// Uncategorized.
TEST(ErrorKindName, NamesTheKindsOfTheSystemsErrorNumbers) {
  const std::vector<std::pair<int, std::string_view>> cases = {
      {EADDRINUSE, "AddrInUse"}, {EACCES, "PermissionDenied"}, {EPERM, "PermissionDenied"},
      {EADDRNOTAVAIL, "AddrNotAvailable"}, {ENOTDIR, "NotADirectory"}, {EROFS, "ReadOnlyFilesystem"},
      {EOPNOTSUPP, "Unsupported"}, {ENOSYS, "Unsupported"}, {EMFILE, "Uncategorized"}, {ENAMETOOLONG, "InvalidFilename"},
  };
  for (const auto& [number, kind] : cases) {
    SCOPED_TRACE(number);
    EXPECT_EQ(error_kind_name(number), kind);
  }
}

}  // namespace
}  // namespace corvalin::server

#pragma once

// The control door's commands: a registry of named commands that whoever hosts the door (the
// headless agent, the desktop shell) fills with its own. A command gets the request's
// arguments (a JSON object) and the client that sent it, and answers a JSON value or an error
// text. A command that starts a stream pushes event lines to its client while the client stays.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/channel.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"
#include "support/task.hpp"

namespace corvalin::door {

using Json = nlohmann::ordered_json;  // answers keep the order their keys were written in
using Answer = Result<Json, std::string>;

// One connected client of the door, as commands see it. Thread-safe.
class DoorClient {
 public:
  DoorClient(support::Sender<std::string> lines, support::WatchReceiver<bool> gone)
      : lines_(std::move(lines)), gone_(std::move(gone)) {}

  // Queues the line {"event": stream, "data": data}; false once the client has gone.
  bool emit(std::string_view stream, Json data) const;
  // Queues one whole line (the door's own answers).
  bool send_line(std::string line) const { return lines_.send(std::move(line)); }
  // Changes (or closes) when the client goes: a stream waits on it beside its source.
  support::WatchReceiver<bool> gone_signal() const { return gone_; }

 private:
  support::Sender<std::string> lines_;
  support::WatchReceiver<bool> gone_;
};

// A command: runs as a task on the door's runtime; blocking work goes to the blocking pool.
using DoorCommand = std::function<support::Task<Answer>(Json arguments, std::shared_ptr<DoorClient> client)>;

// A command on the simulated world, or one of its parts, that needs nothing but its arguments.
template <class Part>
using WorldCommand = support::Task<Answer> (*)(std::shared_ptr<Part> part, Json arguments);

class DoorRegistry {
 public:
  // Adds a command under a new name (a name added twice ends the process: a wiring mistake).
  void add(std::string name, DoorCommand command);
  // Adds `command` run on `part` (the simulated world, its radio...) under a new name.
  template <class Part>
  void add_world(std::string name, std::shared_ptr<Part> part, WorldCommand<Part> command) {
    add(std::move(name), [part = std::move(part), command](Json arguments, std::shared_ptr<DoorClient>) {
      return command(part, std::move(arguments));
    });
  }
  // The command of that name, or nothing.
  const DoorCommand* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, DoorCommand, std::less<>> commands_;
};

// An answer known at once, as a command's task.
support::Task<Answer> immediate(Answer answer);

// Reading a command's arguments: the member's value of the wanted type, or the error text
// "missing argument `NAME`" / "argument `NAME` must be TYPE".
Result<std::string, std::string> string_argument(const Json& arguments, std::string_view name);
Result<bool, std::string> bool_argument(const Json& arguments, std::string_view name);
Result<double, std::string> number_argument(const Json& arguments, std::string_view name);
// The member when present (of any type), else nothing.
std::optional<Json> optional_argument(const Json& arguments, std::string_view name);

}  // namespace corvalin::door

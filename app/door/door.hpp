#pragma once

// The control door: a private Unix socket speaking JSON lines, for tests and for trying the
// program by hand. Built only into debug and asan builds; opened only when the program is given
// a socket path. Never a network port; it runs the commands its clients send and nothing else
// (it approves nothing by itself).
//
// A request is one line {"id": ANY, "command": NAME, "arguments": {...}}; the answer is one line
// {"id": ANY, "ok": true, "result": VALUE} or {"id": ANY, "ok": false, "error": TEXT}; a line the
// strict JSON reader refuses (one nested too deep included) is answered with its error. Requests of
// one client are run one after another. Streams push lines {"event": STREAM, "data": VALUE}.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "app/door/registry.hpp"
#include "support/result.hpp"

namespace corvalin::door {

// The longest request line; a longer one ends its client.
inline constexpr std::size_t max_request_bytes = 1 << 20;

class ControlDoor {
 public:
  // Opens the door at `socket_path`. Its folder is created private (0700) when missing, and must
  // otherwise be a folder (not a link) of this user with no access for anyone else; the socket
  // is made 0600. A stale socket at the path is replaced; a socket that still answers, or any
  // other file there, is refused.
  [[nodiscard]] static Result<std::unique_ptr<ControlDoor>, std::string> open(
      boost::asio::any_io_executor executor, std::filesystem::path socket_path,
      std::shared_ptr<const DoorRegistry> registry);

  // Stops accepting and removes the socket file; clients already in keep their connection.
  ~ControlDoor();
  ControlDoor(const ControlDoor&) = delete;
  ControlDoor& operator=(const ControlDoor&) = delete;

  const std::filesystem::path& path() const { return path_; }

  struct State;

 private:
  ControlDoor(std::filesystem::path path, std::shared_ptr<State> state);
  std::filesystem::path path_;
  std::shared_ptr<State> state_;
};

// Runs one request line against the registry: the answer line (without its line feed).
support::Task<std::string> answer_request(std::string line, std::shared_ptr<const DoorRegistry> registry,
                                          std::shared_ptr<DoorClient> client);

}  // namespace corvalin::door

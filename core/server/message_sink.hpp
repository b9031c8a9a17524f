#pragma once

// Where a connection's outgoing frames go, and the one way the agent sends a message to a phone.

#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "core/server/wire.hpp"
#include "support/result.hpp"
#include "support/task.hpp"

namespace corvalin::server {

using SendResult = Result<void, boost::system::error_code>;

// The sending half of one phone connection. Called from that connection's strand only, one send
// at a time; the sink outlives every send it is given.
class MessageSink {
 public:
  virtual ~MessageSink() = default;

  // Sends `text` as one WebSocket text frame and flushes; the error is the transport's.
  virtual support::Task<SendResult> send_text(std::string text) = 0;

  // As send_text, for a text shared with other connections (a broadcast message).
  virtual support::Task<SendResult> send_shared(std::shared_ptr<const std::string> text) { return send_text(*text); }
};

// Writes the message as JSON text (write_server_message) and sends it as one frame through the
// sink. Returns the sink's error unchanged; neither retries nor logs: the caller decides what a
// failed send means.
support::Task<SendResult> send_server_message(MessageSink& sink, const ServerMessage& message);

}  // namespace corvalin::server

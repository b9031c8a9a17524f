#include "core/server/message_sink.hpp"

namespace corvalin::server {

// Not a coroutine: the text is written before this returns, so the awaitable holds no reference
// to the message.
support::Task<SendResult> send_server_message(MessageSink& sink, const ServerMessage& message) {
  return sink.send_text(write_server_message(message));
}

}  // namespace corvalin::server

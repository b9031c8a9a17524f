/*
 * Turns the receive, send and oneshot error codes of the channels into short readable texts, such
 * as for log lines; each enumerator has its own text, and any other value falls back to a common
 * one.
 */
#include "core/support/channel.hpp"

namespace corvalin::support {

std::string_view to_string(RecvError error) {
  switch (error) {
    case RecvError::Closed: return "channel closed";
    case RecvError::Empty: return "channel empty";
    case RecvError::TimedOut: return "timed out";
    case RecvError::Cancelled: return "cancelled";
  }
  // Reached only for a value outside the named enumerators, such as an integer cast to the enum;
  // it also gives every path a return value.
  return "unknown";
}

std::string_view to_string(SendError error) {
  switch (error) {
    case SendError::Closed: return "channel closed";
    case SendError::Full: return "channel full";
    case SendError::TimedOut: return "timed out";
    case SendError::Cancelled: return "cancelled";
  }
  return "unknown";
}

std::string_view to_string(OneshotError error) {
  switch (error) {
    case OneshotError::SenderDropped: return "sender dropped without answering";
    case OneshotError::Empty: return "nothing sent yet";
    case OneshotError::TimedOut: return "timed out";
    case OneshotError::Cancelled: return "cancelled";
  }
  return "unknown";
}

}  // namespace corvalin::support

#pragma once

// One call of the page: its command, its argument object, the calling window, and the reply
// channel that takes exactly one answer. Copies share the channel; when the last copy goes
// without an answer (a task that ended without replying), the call is answered with an error,
// so the page's promise never hangs.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell/json.hpp"
#include "support/result.hpp"

namespace corvalin::shell {

inline constexpr std::string_view unanswered_text = "the command ended without an answer";

class Responder {
 public:
  // Called once, from whichever thread answers.
  using Deliver = std::function<void(bool ok, const Json& value)>;

  explicit Responder(Deliver deliver);

  // The first answer counts; later ones are ignored. Any thread.
  void resolve(Json value) const;
  void reject(Json error) const;
  void answer(const Result<Json, std::string>& result) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;
  Json args;  // an object
  std::string window_label;
  Responder responder;
};

// A named argument as its type, or the framework's refusal naming the command and the argument.
Result<std::string, std::string> string_arg(const Invocation& call, std::string_view name);
Result<bool, std::string> bool_arg(const Invocation& call, std::string_view name);
Result<std::uint64_t, std::string> unsigned_arg(const Invocation& call, std::string_view name);

// The framework's answer to a command that it does not know.
std::string command_not_found_text(std::string_view command);

}  // namespace corvalin::shell

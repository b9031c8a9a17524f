/*
 * Carries out the one-answer reply channel and the typed argument lookups for page calls. Every
 * Responder copy shares one State. Its atomic answered flag lets the first send through and drops
 * the rest, and State's destructor sends the unanswered error when the last copy goes without an
 * answer. The *_arg functions share typed_arg, which builds the refusal text from the command and
 * the argument name.
 */
#include "app/shell/invocation.hpp"

#include <utility>

namespace corvalin::shell {

struct Responder::State {
  Deliver deliver;
  std::atomic<bool> answered{false};

  explicit State(Deliver d) : deliver(std::move(d)) {}
  ~State() {
    // This runs on whichever thread drops the last copy, delivering a failure only if nothing was
    // sent before.
    if (!answered.exchange(true)) deliver(false, std::string(unanswered_text));
  }
  void send(bool ok, const Json& value) {
    if (!answered.exchange(true)) deliver(ok, value);
  }
};

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

void Responder::resolve(Json value) const { state_->send(true, value); }
void Responder::reject(Json error) const { state_->send(false, error); }
void Responder::answer(const Result<Json, std::string>& result) const {
  // A failed Result becomes a reject whose value is the error string as JSON.
  if (result) resolve(*result);
  else reject(result.error());
}

namespace {

template <class T, class Test>
Result<T, std::string> typed_arg(const Invocation& call, std::string_view name, Test is_type, std::string_view expected) {
  const auto refusal = [&](std::string_view why) {
    return "invalid args `" + std::string(name) + "` for command `" + call.command + "`: " + std::string(why);
  };
  const auto it = call.args.find(name);
  // The missing-key text is nested in the refusal; for command save and name path it reads:
  // invalid args `path` for command `save`: command save missing required key path.
  if (it == call.args.end()) return make_unexpected(refusal("command " + call.command + " missing required key " + std::string(name)));
  if (!is_type(*it)) return make_unexpected(refusal("invalid type: " + std::string(it->type_name()) + ", expected " + std::string(expected)));
  return it->template get<T>();
}

}  // namespace

Result<std::string, std::string> string_arg(const Invocation& call, std::string_view name) {
  return typed_arg<std::string>(call, name, [](const Json& v) { return v.is_string(); }, "a string");
}

Result<bool, std::string> bool_arg(const Invocation& call, std::string_view name) {
  return typed_arg<bool>(call, name, [](const Json& v) { return v.is_boolean(); }, "a boolean");
}

Result<std::uint64_t, std::string> unsigned_arg(const Invocation& call, std::string_view name) {
  // is_number_unsigned is false for floats and negative numbers, so 2.5 or -1 is refused as the
  // wrong type.
  return typed_arg<std::uint64_t>(call, name, [](const Json& v) { return v.is_number_unsigned(); },
                                  "an unsigned integer");
}

std::string command_not_found_text(std::string_view command) { return "command " + std::string(command) + " not found"; }

}  // namespace corvalin::shell

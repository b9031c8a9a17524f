/*
 * Implements registration and lookup of commands, a client's event lines and the typed argument
 * readers. Each reader goes through `member`, which treats a non-object as having no members.
 * typed_argument then tells a missing member from one of the wrong type.
 */
#include "app/door/registry.hpp"

#include "support/check.hpp"

namespace corvalin::door {

namespace {

std::string quoted(std::string_view name) { return "`" + std::string(name) + "`"; }

// A non-object gives null, so readers answer "missing argument" instead of throwing.
const Json* member(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  auto found = arguments.find(name);
  return found == arguments.end() ? nullptr : &*found;
}

// `is_type` is a Json predicate such as is_string, checked before get<T>, so get never meets a
// wrong type. Example: {"n": "5"} read by number_argument answers "argument `n` must be a number";
// an integer 5 is accepted and read as 5.0.
template <class T>
Result<T, std::string> typed_argument(const Json& arguments, std::string_view name, bool (Json::*is_type)() const,
                                      std::string_view type_name) {
  const Json* value = member(arguments, name);
  if (!value) return make_unexpected("missing argument " + quoted(name));
  if (!((*value).*is_type)()) return make_unexpected("argument " + quoted(name) + " must be " + std::string(type_name));
  return value->get<T>();
}

}  // namespace

// Dumped compact with UTF-8 replacement like the door's answers, so each event is one line.
bool DoorClient::emit(std::string_view stream, Json data) const {
  Json line = {{"event", stream}, {"data", std::move(data)}};
  return lines_.send(line.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// emplace keeps the first command when a name repeats, and the check then ends the process.
void DoorRegistry::add(std::string name, DoorCommand command) {
  const bool added = commands_.emplace(name, std::move(command)).second;
  CORVALIN_CHECK(added, "door command added twice: " + name);
}

// std::less<> lets the map search with a string_view without building a string.
const DoorCommand* DoorRegistry::find(std::string_view name) const {
  auto found = commands_.find(name);
  return found == commands_.end() ? nullptr : &found->second;
}

std::vector<std::string> DoorRegistry::names() const {
  std::vector<std::string> names;
  // Map order: the names come back sorted.
  for (const auto& [name, command] : commands_) names.push_back(name);
  return names;
}

support::Task<Answer> immediate(Answer answer) { co_return answer; }

Result<std::string, std::string> string_argument(const Json& arguments, std::string_view name) {
  return typed_argument<std::string>(arguments, name, &Json::is_string, "a string");
}

Result<bool, std::string> bool_argument(const Json& arguments, std::string_view name) {
  return typed_argument<bool>(arguments, name, &Json::is_boolean, "a boolean");
}

Result<double, std::string> number_argument(const Json& arguments, std::string_view name) {
  return typed_argument<double>(arguments, name, &Json::is_number, "a number");
}

// Returns a copy of the member, of whatever JSON type it has.
std::optional<Json> optional_argument(const Json& arguments, std::string_view name) {
  const Json* value = member(arguments, name);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace corvalin::door

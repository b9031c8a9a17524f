#pragma once

// The JSON the shell carries between the program and the page: calls' arguments, answers and
// event payloads. Keys keep the order in which they were written, since answers and events have
// fixed key orders that the page (and whoever reads its traffic) sees.

#include <nlohmann/json.hpp>

namespace corvalin::shell {

using Json = nlohmann::ordered_json;

}  // namespace corvalin::shell

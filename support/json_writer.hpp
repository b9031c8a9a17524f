/*
 * Turns a value into ordered_json by choosing a branch from its type at compile time. Booleans,
 * strings and integers convert directly, while optionals and vectors recurse into their contents.
 * Enumerations and records are looked up in the descriptions that json_enum and json_record return
 * for the type. A record becomes an object whose members follow the order of its description's
 * fields.
 */
#pragma once

// Writing described records (json_record.hpp) as nlohmann ordered_json: members in the order the
// description gives, empty optionals as null, enumerations by name.

#include <nlohmann/json.hpp>

#include "support/json_record.hpp"

namespace corvalin::support::json {

template <class T>
nlohmann::ordered_json to_json(const T& value) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_integral_v<T>) {
    return nlohmann::ordered_json(value);
  } else if constexpr (is_optional<T>) {
    return value ? to_json(*value) : nlohmann::ordered_json(nullptr);
  } else if constexpr (is_vector<T>) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& element : value) out.push_back(to_json(element));
    return out;
  } else if constexpr (DescribedEnum<T>) {
    static constexpr auto description = json_enum(Of<T>{});
    for (std::size_t i = 0; i < description.values.size(); ++i) {
      if (description.values[i] == value) return nlohmann::ordered_json(std::string(description.names[i]));
    }
    // An enumeration value missing from its description is written as null, not as a number.
    return nlohmann::ordered_json(nullptr);
  } else {
    static_assert(DescribedRecord<T>, "no JSON description for this type");
    static constexpr auto description = json_record(Of<T>{});
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // The fold assigns one member per field in tuple order; a repeated name overwrites the earlier
    // member in its first position.
    std::apply([&](const auto&... fields) { ((out[std::string(fields.name)] = to_json(value.*fields.member)), ...); },
               description.fields);
    return out;
  }
}

}  // namespace corvalin::support::json

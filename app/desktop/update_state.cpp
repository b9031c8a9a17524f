/*
 * Turns an UpdateStatus into the JSON object the settings page reads, with the object's shape
 * chosen at compile time from the variant alternative it holds.
 */
#include "app/desktop/update_state.hpp"

#include <type_traits>

namespace corvalin::desktop {

shell::Json update_status_json(const UpdateStatus& status) {
  // std::visit calls the lambda with the held alternative, and each if constexpr branch is
  // compiled only for its own type, so value.version or value.message is read only where it
  // exists.
  return std::visit(
      [](const auto& value) -> shell::Json {
        using S = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<S, UpdateStatus::Idle>) {
          return {{"state", "idle"}};
        } else if constexpr (std::is_same_v<S, UpdateStatus::Checking>) {
          return {{"state", "checking"}};
        } else if constexpr (std::is_same_v<S, UpdateStatus::Downloading>) {
          return {{"state", "downloading"}};
        } else if constexpr (std::is_same_v<S, UpdateStatus::Ready>) {
          return {{"state", "ready"},
                  {"version", value.version},
                  {"notes", value.notes ? shell::Json(*value.notes) : shell::Json(nullptr)}};
        } else if constexpr (std::is_same_v<S, UpdateStatus::UpToDate>) {
          return {{"state", "up_to_date"}};
        } else {
          // The final branch takes the one remaining alternative, Error.
          return {{"state", "error"}, {"message", value.message}};
        }
      },
      status.value);
}

}  // namespace corvalin::desktop

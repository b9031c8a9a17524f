#pragma once

// The updater's managed state: the current UpdateStatus behind its own lock (a blocking mutex,
// held only to copy or change the value), idle from the start. The settings page reads it as the
// `update` object of the status.

#include <optional>
#include <string>
#include <variant>

#include "app/shell/json.hpp"
#include "core/server/guarded.hpp"

namespace corvalin::desktop {

struct UpdateStatus {
  struct Idle {};
  struct Checking {};
  struct Downloading {};
  struct Ready {
    std::string version;
    std::optional<std::string> notes;  // none: the release has no notes
  };
  struct UpToDate {};
  struct Error {
    std::string message;
  };

  std::variant<Idle, Checking, Downloading, Ready, UpToDate, Error> value;
};

// The page's form: "state" first ("idle", "checking", "downloading", "ready", "up_to_date",
// "error"), then "version" and "notes" (null when none) for ready, "message" for an error.
shell::Json update_status_json(const UpdateStatus& status);

struct UpdateState {
  server::Guarded<UpdateStatus> status;
};

}  // namespace corvalin::desktop

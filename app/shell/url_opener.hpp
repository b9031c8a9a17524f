#pragma once

// Opens an address with the system's default application for its scheme.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace corvalin::shell {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Any thread but a runtime worker: blocks for up to a moment while the system takes the address.
  [[nodiscard]] virtual Result<void, std::string> open_url(std::string_view url) = 0;
};

// How long the opener program is watched for an answer of its own.
inline constexpr std::chrono::milliseconds opener_early_window{2000};

// Runs `program` with the address as its one argument, detached: in a session of its own, its
// standard streams on the null device. An exit within `early_window` is the answer (status 0 is
// success, anything else the failure "the URL opener failed: exit status: N"); an opener still
// running then has taken the address (xdg-open runs a browser in the foreground where it knows no
// desktop environment), so that is success. It is never killed; a thread of its own reaps it when
// it ends.
std::shared_ptr<UrlOpener> program_url_opener(std::string program,
                                              std::chrono::milliseconds early_window = opener_early_window);

// The system's opener (xdg-open on Linux). Debug builds take another program from
// CORVALIN_URL_OPENER, so tests never start a real browser.
std::shared_ptr<UrlOpener> system_url_opener();

}  // namespace corvalin::shell

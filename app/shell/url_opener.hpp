#pragma once

// Opens an address with the system's default application for its scheme.

#include <memory>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace corvalin::shell {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Any thread; may block for a moment while the system takes the address.
  [[nodiscard]] virtual Result<void, std::string> open_url(std::string_view url) = 0;
};

// The system's opener (xdg-open on Linux). Debug builds take another program from
// CORVALIN_URL_OPENER, so tests never start a real browser.
std::shared_ptr<UrlOpener> system_url_opener();

}  // namespace corvalin::shell

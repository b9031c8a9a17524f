// Linux has no launch agents: the XDG autostart entry stands for the login item.

#include "app/shell/login_item.hpp"

#include <cstdlib>
#include <string_view>

#include "app/shell/xdg_autostart.hpp"
#include "support/log.hpp"

namespace corvalin::shell {

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

#ifdef CORVALIN_TEST_DOOR
// A debug build's login item when the developer did not ask for the real one: touches nothing.
class UntouchedLoginItem final : public LoginItem {
 public:
  Result<void, std::string> enable() override { return {}; }
  Result<void, std::string> disable() override { return {}; }
};
#endif

}  // namespace

std::shared_ptr<LoginItem> system_login_item(std::optional<std::filesystem::path> program) {
#ifdef CORVALIN_TEST_DOOR
  if (variable(login_item_variable) != "1") {
    log::info("corvalin_desktop_lib::shell", "launch at login leaves the autostart folder alone in this build",
              {{"variable", std::string(login_item_variable)}});
    return std::make_shared<UntouchedLoginItem>();
  }
#endif
  return xdg_autostart_item(autostart_entry_path(variable("HOME"), variable("XDG_CONFIG_HOME")), std::move(program));
}

}  // namespace corvalin::shell

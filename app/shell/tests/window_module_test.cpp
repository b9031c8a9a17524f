// Loading the window module: what the desktop says when the file beside the program is missing
// or is no module. (Loading the real module needs a display: the desktop process tests do that.)

#include <gtest/gtest.h>

#include "app/shell/window_module.hpp"
#include "core/config/tests/sandbox.hpp"

namespace corvalin::shell {
namespace {

TEST(WindowModule, AMissingOrBrokenModuleIsAnErrorNamingIt) {
  config::testing::Sandbox sandbox;
  struct Case {
    std::filesystem::path file;
    std::string error;
  };
  const Case cases[] = {
      {sandbox.root() / "corvalin-window.so",
       "the window module " + (sandbox.root() / "corvalin-window.so").string() +
           " is missing (it is installed beside the program)"},
      {sandbox.write("text.so", "not a shared object\n"),
       "the window module cannot be loaded: " + (sandbox.root() / "text.so").string()},
      {sandbox.root(), "the window module " + sandbox.root().string() + " is missing (it is installed beside the program)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    const auto loaded = load_window_module(c.file);
    ASSERT_FALSE(loaded);
    // dlerror's own words follow the file's name.
    EXPECT_EQ(loaded.error().substr(0, c.error.size()), c.error);
  }
}

}  // namespace
}  // namespace corvalin::shell

#include "core/config/paths.hpp"

#include <gtest/gtest.h>

namespace corvalin::config {
namespace {

TEST(ConfigPathTest, LiesInTheUsersSettingsFolderElseInTheTemporaryFolder) {
  struct Case {
    std::string name;
    PathEnvironment environment;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"home", {.home = "/home/ana"}, "/home/ana/.config/Corvalin/config.json"},
      {"home with XDG folder", {.home = "/home/ana", .xdg_config_home = "/cfg"}, "/cfg/Corvalin/config.json"},
      {"relative XDG folder is ignored",
       {.home = "/home/ana", .xdg_config_home = "cfg"},
       "/home/ana/.config/Corvalin/config.json"},
      {"home wins over TMPDIR", {.home = "/home/ana", .tmpdir = "/t"}, "/home/ana/.config/Corvalin/config.json"},
      {"no home: TMPDIR", {.tmpdir = "/var/tmp/x"}, "/var/tmp/x/Corvalin/config.json"},
      {"no home, no TMPDIR", {}, "/tmp/Corvalin/config.json"},
      {"no home, XDG alone does not count", {.xdg_config_home = "/cfg"}, "/tmp/Corvalin/config.json"},
      {"empty home counts as none", {.home = "", .tmpdir = "/t"}, "/t/Corvalin/config.json"},
      {"empty TMPDIR counts as none", {.tmpdir = ""}, "/tmp/Corvalin/config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config_path(c.environment), std::filesystem::path(c.expected));
  }
}

TEST(ConfigPathTest, ReadsTheEnvironment) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') GTEST_SKIP() << "HOME is not set";
  EXPECT_EQ(config_path(), config_path(PathEnvironment::current()));
  EXPECT_EQ(PathEnvironment::current().home, std::string(home));
}

}  // namespace
}  // namespace corvalin::config

/*
 * Checks where config_path puts the settings file for a given PathEnvironment, and that its
 * no-argument form reads the real environment.
 */
#include "core/config/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace corvalin::config {
namespace {

// The order of choice is an absolute xdg_config_home when a home is set, else home/.config, else
// TMPDIR, else /tmp/Corvalin-<user_id>. A relative XDG folder is ignored, XDG counts only with a
// home, and empty strings count as unset.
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
      {"no home: TMPDIR", {.tmpdir = "/var/tmp/x", .user_id = 1000}, "/var/tmp/x/Corvalin/config.json"},
      // /tmp is every user's: each has a folder of their own there.
      {"no home, no TMPDIR", {.user_id = 1000}, "/tmp/Corvalin-1000/config.json"},
      {"no home, no TMPDIR, another user", {.user_id = 1001}, "/tmp/Corvalin-1001/config.json"},
      {"no home, no TMPDIR, root", {.user_id = 0}, "/tmp/Corvalin-0/config.json"},
      {"no home, XDG alone does not count", {.xdg_config_home = "/cfg", .user_id = 1000}, "/tmp/Corvalin-1000/config.json"},
      {"empty home counts as none", {.home = "", .tmpdir = "/t"}, "/t/Corvalin/config.json"},
      {"empty TMPDIR counts as none", {.tmpdir = "", .user_id = 1000}, "/tmp/Corvalin-1000/config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config_path(c.environment), std::filesystem::path(c.expected));
  }
}

TEST(ConfigPathTest, ReadsTheEnvironment) {
  const char* home = std::getenv("HOME");
  // The test is skipped where HOME is unset or empty, since the expected path comes from it.
  if (home == nullptr || *home == '\0') GTEST_SKIP() << "HOME is not set";
  EXPECT_EQ(config_path(), config_path(PathEnvironment::current()));
  EXPECT_EQ(PathEnvironment::current().home, std::string(home));
  // user_id is the effective user id.
  EXPECT_EQ(PathEnvironment::current().user_id, ::geteuid());
}

}  // namespace
}  // namespace corvalin::config

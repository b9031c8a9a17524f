/*
 * Tests the XDG autostart login item from three sides. autostart_entry_text turns a program path
 * into a desktop-entry text whose Exec key holds the path as one quoted, escaped argument.
 * autostart_entry_path picks where that entry lives from HOME and XDG_CONFIG_HOME. The item from
 * xdg_autostart_item writes and removes the file. The fixture roots every path inside a Sandbox,
 * so enable and disable touch only temporary files. Failures are compared as the error text of the
 * Result, and disable must succeed whenever no entry is there.
 */
#include "app/shell/xdg_autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "core/config/tests/sandbox.hpp"

namespace corvalin::shell {
namespace {

namespace fs = std::filesystem;
using config::testing::Sandbox;

// The whole expected file for one Exec value; successful cases compare against it exactly, so key
// order and the final newline are part of what is checked.
std::string entry_with(const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=Corvalin\nExec=" + exec + "\n";
}

// The failure's text; nothing for success.
std::optional<std::string> failure(const Result<void, std::string>& result) {
  // A Result converts to true on success; wrapping the error in an optional lets EXPECT_EQ compare
  // with a string literal or with nullopt.
  return result ? std::nullopt : std::optional<std::string>(result.error());
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Masking with 07777 drops the file-type bits, so a regular file's 0100644 compares as 0644; if
  // stat fails the expectation fails and the zeroed struct gives 0.
  return info.st_mode & 07777;
}

TEST(AutostartEntry, TheProgramIsOneQuotedArgumentThatReadsBackAsItsPath) {
  struct Case {
    std::string program;
    std::string exec;  // as written in the file
  };
  // Worked case for the backslash: one backslash becomes two by the Exec quoting, and each of
  // those is doubled again by the key-file escape, giving four in the written file.
  const Case cases[] = {
      {"/opt/corvalin/bin/corvalin", R"("/opt/corvalin/bin/corvalin")"},
      {"/home/ann/My Apps/corvalin", R"("/home/ann/My Apps/corvalin")"},
      // Inside the quotes '"', '`', '$' and '\' take a backslash, which the key file's own string
      // escape then doubles; '%' is doubled so that it is no field code.
      {R"(/opt/say "hi"/corvalin)", R"("/opt/say \\"hi\\"/corvalin")"},
      {"/opt/$HOME/`id`/corvalin", R"("/opt/\\$HOME/\\`id\\`/corvalin")"},
      {R"(/opt/back\slash/corvalin)", R"("/opt/back\\\\slash/corvalin")"},
      {"/opt/100%/corvalin", R"("/opt/100%%/corvalin")"},
      {"/opt/it's;a|b&c<d>*?#~/corvalin", R"("/opt/it's;a|b&c<d>*?#~/corvalin")"},
      {"/opt/line\nbreak\tand\rreturn/corvalin", R"("/opt/line\nbreak\tand\rreturn/corvalin")"},
      {"/opt/caf\xc3\xa9/corvalin", "\"/opt/caf\xc3\xa9/corvalin\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const auto text = autostart_entry_text(c.program);
    // ASSERT stops this case before dereferencing an error result.
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, entry_with(c.exec));
  }
  // A key file holds UTF-8 text without other control characters.
  for (const std::string& program : {std::string("/opt/\xff/corvalin"), std::string("/opt/bell\a/corvalin")}) {
    // Both the invalid UTF-8 byte and the bell character are refused with one fixed message rather
    // than written in some escaped form.
    const auto text = autostart_entry_text(program);
    ASSERT_FALSE(text) << program;
    EXPECT_EQ(text.error(), "the program's path cannot be written into an autostart entry");
  }
}

TEST(AutostartEntry, LiesInTheXdgConfigurationFolder) {
  using Env = std::optional<std::string>;
  struct Case {
    Env home;
    Env xdg_config_home;
    std::optional<fs::path> entry;
  };
  // A relative or empty XDG_CONFIG_HOME falls back to HOME/.config, an absolute one is used even
  // without HOME, and with neither there is no entry path at all.
  const Case cases[] = {
      {"/home/ann", std::nullopt, "/home/ann/.config/autostart/Corvalin.desktop"},
      {"/home/ann", "/srv/ann-config", "/srv/ann-config/autostart/Corvalin.desktop"},
      {"/home/ann", "relative/config", "/home/ann/.config/autostart/Corvalin.desktop"},  // ignored
      {"/home/ann", "", "/home/ann/.config/autostart/Corvalin.desktop"},
      {std::nullopt, "/srv/ann-config", "/srv/ann-config/autostart/Corvalin.desktop"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home.value_or("(no HOME)") + " " + c.xdg_config_home.value_or("(no XDG_CONFIG_HOME)"));
    EXPECT_EQ(autostart_entry_path(c.home, c.xdg_config_home), c.entry);
  }
}

// Members initialise in declaration order, so the sandbox must precede folder, entry and item,
// which all derive from its root.
class XdgAutostart : public ::testing::Test {
 protected:
  Sandbox sandbox;
  const fs::path folder = sandbox.root() / "config" / "autostart";
  const fs::path entry = folder / "Corvalin.desktop";
  const fs::path program = "/opt/corvalin/bin/corvalin";
  std::shared_ptr<LoginItem> item = xdg_autostart_item(entry, program);
};

TEST_F(XdgAutostart, EnablingWritesTheEntryAndDisablingRemovesIt) {
  ASSERT_TRUE(item->enable());
  EXPECT_EQ(Sandbox::read(entry), entry_with(R"("/opt/corvalin/bin/corvalin")"));
  EXPECT_EQ(mode_of(entry), 0644u);
  EXPECT_EQ(mode_of(folder), 0700u);  // made as the XDG rules ask
  EXPECT_EQ(mode_of(folder.parent_path()), 0700u);

  // An entry someone changed is replaced whole; nothing else is left in the folder.
  sandbox.write("config/autostart/Corvalin.desktop", "[Desktop Entry]\nExec=/tmp/other\n");
  ASSERT_TRUE(item->enable());
  EXPECT_EQ(Sandbox::read(entry), entry_with(R"("/opt/corvalin/bin/corvalin")"));
  // Exactly one directory entry shows enable leaves no temporary or backup file beside the entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  ASSERT_TRUE(item->disable());
  EXPECT_FALSE(fs::exists(entry));
  // A second disable must still succeed: removing an absent entry counts as done.
  EXPECT_TRUE(item->disable()) << "already absent";
}

TEST_F(XdgAutostart, AnAutostartFolderThatExistsKeepsItsModeAndOtherEntries) {
  fs::create_directories(folder);
  // Loosened to 0755 first, so the later check proves enable neither tightens a folder it did not
  // create nor disable removes it or its other entries.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  sandbox.write("config/autostart/other.desktop", "[Desktop Entry]\n");
  ASSERT_TRUE(item->enable());
  ASSERT_TRUE(item->disable());
  EXPECT_EQ(mode_of(folder), 0755u);
  EXPECT_TRUE(fs::exists(folder / "other.desktop"));
}

TEST_F(XdgAutostart, AFileWhereTheFolderShouldBeFailsEnablingWithTheSystemsText) {
  sandbox.write("config/autostart", "not a folder");
  // The error carries the system's message for the failing call, and the file in the folder's
  // place is left untouched.
  EXPECT_EQ(failure(item->enable()), "Not a directory (os error 20)");
  EXPECT_EQ(Sandbox::read(folder), "not a folder");
  EXPECT_TRUE(item->disable()) << "there is no entry to remove";
}

// With no home the item has no entry path, yet disable succeeds; with no program path enable fails
// before creating anything, so the autostart folder never appears.
TEST(XdgAutostartWithout, AHomeOrTheProgramsPathCannotRegister) {
  Sandbox sandbox;
  const fs::path entry = sandbox.root() / "autostart" / "Corvalin.desktop";
  const auto no_home = xdg_autostart_item(std::nullopt, "/opt/corvalin/bin/corvalin");
  EXPECT_EQ(failure(no_home->enable()), "no home folder to keep the autostart entry in");
  EXPECT_TRUE(no_home->disable());
  const auto no_program = xdg_autostart_item(entry, std::nullopt);
  EXPECT_EQ(failure(no_program->enable()), "the program's own path is unknown");
  EXPECT_FALSE(fs::exists(entry.parent_path()));
}

}  // namespace
}  // namespace corvalin::shell

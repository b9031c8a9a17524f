/*
 * Checks that Config::save writes config.json whole, with owner-only modes on the file and on
 * every folder it creates, and that it reports the file system's error on failure. Each test works
 * in its own Sandbox folder. The interruption test stops replace_file at each WriteStep through
 * its callback. The kill test runs the save loop in a child process, reads the file while the
 * child saves, kills it, then checks that load_config leaves only config.json in the folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>

#include "core/config/atomic_file.hpp"
#include "core/config/config.hpp"
#include "core/config/tests/sandbox.hpp"
#include "core/config/tests/save_loop.hpp"
#include "support/process.hpp"

namespace corvalin::config {
namespace {

using testing::Sandbox;

// The defaults source handed to parse_config in these tests; it gives a Config with nothing set.
std::function<Config()> no_defaults() {
  return [] { return Config{}; };
}

std::optional<std::string> read_if_present(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  return Sandbox::read(path);
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
  return files;
}

// Keeps only the permission bits (mask 07777) and drops the file type bits, so a result compares
// directly with 0600 or 0700; a failed stat leaves info zeroed and gives 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(ConfigSaveTest, CreatesMissingFoldersAndWritesOnlyTheFile) {
  Sandbox sandbox;
  const auto path = sandbox.root() / "a" / "b" / "Corvalin" / "config.json";
  const Config config = testing::loop_config(false);
  ASSERT_TRUE(config.save(path));
  EXPECT_EQ(Sandbox::read(path), to_text(config));
  EXPECT_EQ(files_in(path.parent_path()), std::vector<std::filesystem::path>{path});
  EXPECT_EQ(mode_of(path), 0600u);
  // Walks up from the file's folder to the sandbox root, excluding the root: for a/b/Corvalin that
  // is three folders, each of which save must have created with mode 0700.
  for (auto folder = path.parent_path(); folder != sandbox.root(); folder = folder.parent_path()) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
}

TEST(ConfigSaveTest, ReturnsTheFileSystemsErrorAndWritesNothing) {
  Sandbox sandbox;
  // A plain file named "blocker" stands where a folder is needed, so creating blocker/Corvalin
  // fails in the file system.
  sandbox.write("blocker", "x");
  const auto result = testing::loop_config(false).save(sandbox.root() / "blocker" / "Corvalin" / "config.json");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
  EXPECT_EQ(Sandbox::read(sandbox.root() / "blocker"), "x");
}

TEST(ConfigSaveTest, AFailedRenameRemovesTheNewFile) {
  Sandbox sandbox;
  const auto path = sandbox.root() / "config.json";
  std::filesystem::create_directories(path / "occupied");  // a folder that is not empty holds the name
  const auto result = testing::loop_config(false).save(path);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
  // Only the folder holding the name is left in the root, so the new file written before the
  // rename was removed.
  EXPECT_EQ(files_in(sandbox.root()), std::vector<std::filesystem::path>{path});
}

TEST(ConfigSaveTest, MakesAnEarlierFileAndItsFolderPrivate) {
  Sandbox sandbox;
  const auto path = sandbox.write("Corvalin/config.json", "{}");
  ::chmod(path.c_str(), 0644);
  ::chmod(path.parent_path().c_str(), 0755);
  // Saving over a file with looser modes (0644 file, 0755 folder) must tighten both.
  ASSERT_TRUE(testing::loop_config(true).save(path));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
}

// No link is followed inside the settings folder: one in place of the file is replaced by it.
TEST(ConfigSaveTest, ALinkInPlaceOfTheFileIsReplacedNotFollowed) {
  Sandbox sandbox;
  const auto real = sandbox.write("elsewhere/config.json", "{}");
  const auto path = sandbox.root() / "Corvalin" / "config.json";
  std::filesystem::create_directories(path.parent_path());
  // The link is relative and resolves from the Corvalin folder to sandbox/elsewhere/config.json.
  std::filesystem::create_symlink("../elsewhere/config.json", path);
  const Config config = testing::loop_config(false);
  ASSERT_TRUE(config.save(path));
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(Sandbox::read(path), to_text(config));
  // The link's target still holds "{}", so save replaced the link rather than writing through it.
  EXPECT_EQ(Sandbox::read(real), "{}");
  EXPECT_EQ(files_in(path.parent_path()), std::vector<std::filesystem::path>{path});
}

TEST(ConfigSaveTest, AnInterruptionAtAnyStepLeavesTheOldFileOrTheNewWhole) {
  const std::string old_text = to_text(testing::loop_config(false));
  const std::string new_text = to_text(testing::loop_config(true));
  // Each pass stops the write at a different step in a fresh sandbox that already holds the old
  // text.
  for (const WriteStep step :
       {WriteStep::Opened, WriteStep::WrotePart, WriteStep::WroteAll, WriteStep::Synced, WriteStep::Renamed}) {
    SCOPED_TRACE(static_cast<int>(step));
    Sandbox sandbox;
    const auto path = sandbox.write("config.json", old_text);

    // The callback is asked at every step reached and answers false at the chosen one, which stops
    // replace_file there with the error "interrupted".
    const auto result = replace_file(path, new_text, [step](WriteStep reached) { return reached != step; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "interrupted");

    const std::string text = Sandbox::read(path);
    // Only a stop after Renamed leaves the new text; a stop at any earlier step leaves the old
    // file untouched.
    EXPECT_EQ(text, step == WriteStep::Renamed ? new_text : old_text);
    EXPECT_TRUE(parse_config(text, no_defaults()));
    // What a crash leaves behind beside the file disturbs neither the next load nor the next save.
    ASSERT_TRUE(testing::loop_config(false).save(path));
    EXPECT_EQ(Sandbox::read(path), old_text);
  }
}

TEST(ConfigSaveTest, ReadersNeverSeeAPartAndAKilledSaveLeavesAWholeFile) {
  using namespace std::chrono_literals;
  Sandbox sandbox;
  const auto path = sandbox.root() / "Corvalin" / "config.json";
  const Config small = testing::loop_config(false);
  const Config large = testing::loop_config(true);

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // The child runs the save loop with the config path as its one argument, so it writes the
    // small and large records in turn until killed.
    auto child = support::Child::spawn({.program = CORVALIN_CONFIG_SAVE_LOOP, .args = {path.string()}});
    ASSERT_TRUE(child) << child.error();
    child->close_pipes();

    // Read along while it saves, then kill it after a varying number of saves seen.
    const int saves_to_see = 1 + round % 5;
    int saves_seen = 0;
    std::string last;
    // Bounds the loop, so a child that stops writing fails the test rather than hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (saves_seen < saves_to_see) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the save loop stopped saving";
      auto status = child->try_wait();
      // A value from try_wait means the child has exited, which happens only when a save returned
      // an error.
      ASSERT_TRUE(status && !status->has_value()) << "the save loop ended";
      const auto text = read_if_present(path);
      if (!text) continue;  // before the first save
      const auto read = parse_config(*text, no_defaults());
      ASSERT_TRUE(read) << read.error().to_string();
      // Every read must parse as one of the two whole records, never a mix or a part.
      EXPECT_TRUE(*read == small || *read == large);
      // A change of text counts as one save seen; several saves can pass between reads, so this is
      // a lower bound.
      if (*text != last) {
        ++saves_seen;
        last = *text;
      }
    }
    child->kill();
    // The killed child is reaped before its file is checked.
    ASSERT_TRUE(child->wait());

    const auto after = parse_config(Sandbox::read(path), no_defaults());
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_TRUE(*after == small || *after == large);
  }
  // The next start clears what the killed saves left beside the file.
  (void)load_config(path);
  // load_config must leave only config.json, whatever the killed saves left beside it.
  EXPECT_EQ(files_in(path.parent_path()), std::vector<std::filesystem::path>{path});
}

}  // namespace
}  // namespace corvalin::config

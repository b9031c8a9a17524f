// The simulated facilities' state folders: what a start finds of earlier runs, and what a clean end
// leaves.

#include "platform/sim/state_folder.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace corvalin::platform::sim {
namespace {

namespace fs = std::filesystem;

// A private temporary folder (TMPDIR) for the test's length.
class TemporaryFolder {
 public:
  // mkdtemp fills in the trailing XXXXXX in place, so the pattern must be a writable string passed
  // through data(). TMPDIR then points at the new folder, which is where the tests expect
  // make_private_folder to create its folders.
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "state-folder-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    if (const char* previous = std::getenv("TMPDIR")) previous_ = previous;
    ::setenv("TMPDIR", root_.c_str(), 1);
  }
  // Puts TMPDIR back as it was, or unsets it when it had no value, and only then removes the
  // folder. Removal errors go into `ignored`, so the destructor never throws.
  ~TemporaryFolder() {
    if (previous_) {
      ::setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const fs::path& root() const { return root_; }

  // Lists only the folder's direct entries. A set makes the comparison with the expected names
  // independent of order.
  std::set<std::string> names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_)) names.insert(entry.path().filename().string());
    return names;
  }

 private:
  fs::path root_;
  std::optional<std::string> previous_;
};

// The id of a process that has ended (and been reaped).
pid_t ended_process() {
  const pid_t child = ::fork();
  // _exit ends the child without running the test process's atexit handlers or flushing its copied
  // stream buffers.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(StateFolder, AStartRemovesWhatEndedRunsLeftAndACleanEndWhatItMade) {
  TemporaryFolder temporary;
  const std::string prefix = "corvalin-state-test";
  const std::string ended = std::to_string(ended_process());
  const std::string own = std::to_string(::getpid());
  // `kept` says whether the entry must still exist after a start. Setting `folder` to false makes
  // a plain file instead of a folder.
  struct Case {
    std::string name;
    bool folder = true;
    bool kept;
    std::string why;
  };
  // Names follow prefix-pid-suffix. A start should remove only folders whose pid has ended, or
  // whose pid is this process's own when this run did not make them. Entries whose pid is running
  // (pid 1) are kept, as are non-folders, a four-character suffix, a pid with a leading zero, and
  // another prefix.
  const Case cases[] = {
      {.name = prefix + "-" + ended + "-a1B2c3", .kept = false, .why = "its process ended"},
      {.name = prefix + "-" + own + "-d4E5f6", .kept = false, .why = "this process's, before it replaced its program"},
      {.name = prefix + "-1-g7H8i9", .kept = true, .why = "its process runs"},
      {.name = prefix + "-" + ended + "-j0K1l2", .folder = false, .kept = true, .why = "not a folder"},
      {.name = prefix + "-" + ended + "-m3N4", .kept = true, .why = "not a name of ours"},
      {.name = prefix + "-0" + ended + "-p5Q6r7", .kept = true, .why = "not a name of ours (leading zero)"},
      {.name = "corvalin-other-" + ended + "-s8T9u0", .kept = true, .why = "another prefix"},
  };
  for (const Case& c : cases) {
    if (c.folder) {
      fs::create_directory(temporary.root() / c.name);
      // Each folder gets a file, so removing it also has to remove its contents.
      std::ofstream(temporary.root() / c.name / "feed") << "line {}\n";
    } else {
      std::ofstream(temporary.root() / c.name) << "x";
    }
  }

  const fs::path first = make_private_folder(prefix);
  EXPECT_EQ(first.parent_path(), temporary.root());
  EXPECT_TRUE(first.filename().string().starts_with(prefix + "-" + own + "-")) << first;
  // owner_all is read, write and execute for the owner only (0700).
  EXPECT_EQ(fs::status(first).permissions(), fs::perms::owner_all);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // symlink_status looks at the entry itself without following it.
    EXPECT_EQ(fs::exists(fs::symlink_status(temporary.root() / c.name)), c.kept) << c.name;
  }
  // The next one leaves the folders this run made.
  const fs::path second = make_private_folder(prefix);
  // The later make keeps `first`, although it has this process's id like the d4E5f6 case that the
  // first make removed.
  EXPECT_TRUE(fs::is_directory(first));
  EXPECT_TRUE(fs::is_directory(second));
  remove_private_folder(first);
  EXPECT_FALSE(fs::exists(first));

  // A clean end takes what this run made and nothing else.
  const fs::path third = make_private_folder(prefix);
  // Removes `second` and `third` (`first` is already gone), and the exact comparison below shows
  // that every kept case survives untouched.
  remove_private_folders();
  EXPECT_FALSE(fs::exists(second));
  EXPECT_FALSE(fs::exists(third));
  std::set<std::string> left;
  for (const Case& c : cases) {
    if (c.kept) left.insert(c.name);
  }
  EXPECT_EQ(temporary.names(), left);
}

TEST(StateFolder, AFolderGoesWhileAStandInStillCreatesFilesInIt) {
  TemporaryFolder temporary;
  // The race between removal and the thread recreating its file depends on timing, so it is
  // repeated.
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const fs::path folder = make_private_folder("corvalin-state-test");
    // As the adapter's stream does until it sees its folder gone: opens its lock file, again and again.
    std::atomic<bool> stop{false};
    std::jthread stand_in([&] {
      const std::string lock = (folder / "lock").string();
      while (!stop) {
        // O_CREAT recreates the lock file whenever it is missing, so removal runs while a file can
        // reappear inside the folder.
        const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
      }
    });
    while (!fs::exists(folder / "lock")) std::this_thread::yield();  // the stand-in is under way
    remove_private_folders();
    stop = true;
    stand_in.join();
    // Nothing may be left in TMPDIR, neither the folder nor a lock file recreated during removal.
    EXPECT_TRUE(temporary.names().empty());
  }
}

}  // namespace
}  // namespace corvalin::platform::sim

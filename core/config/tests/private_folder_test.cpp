/*
 * Tests PrivateFolder::open, which opens the settings folder by descriptor. It creates the folder
 * and a missing parent private and tightens a folder of the user's own to 0700. It refuses another
 * user's folder, a non-folder, and a link that is the folder itself or sits below a folder others
 * may write into; how it treats a folder others may write into depends on the SharedFolder choice.
 * A second test checks that load_config and Config::save both give up on a settings folder the
 * user does not own. A third checks that remove_stale_temporary_files deletes only leftover save
 * files of ended processes. Cases needing another account run only as root.
 */
#include "core/config/private_folder.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "core/config/atomic_file.hpp"
#include "core/config/config.hpp"
#include "core/config/tests/sandbox.hpp"
#include "support/log.hpp"
#include "support/process.hpp"

namespace corvalin::config {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

// Keeps the permission bits plus setuid, setgid and sticky. The stat result is not checked, so a
// missing path reads as 0 from the zeroed struct.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Another account, for the cases only root can set up (a folder owned by someone else).
std::optional<uid_t> other_user() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* nobody = ::getpwnam("nobody");
  return nobody != nullptr ? std::optional<uid_t>(nobody->pw_uid) : std::nullopt;
}

// chmod after creating sets the mode exactly, as the mode of a new folder is cut by the umask.
fs::path make_folder(const fs::path& path, mode_t mode) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(PrivateFolder, IsCreatedPrivateMadePrivateOrRefused) {
  struct Case {
    std::string name;
    std::function<fs::path(const Sandbox&)> prepare;
    SharedFolder shared;
    std::optional<std::string> error;  // nothing: opened
    mode_t mode_after;
    bool needs_other_user = false;
  };
  // Builds a prepare function that makes a folder with the given mode and hands it to other_user,
  // so it may run only in cases marked needs_other_user.
  const auto made_by_other = [](mode_t mode) {
    return [mode](const Sandbox& sandbox) {
      const auto path = make_folder(sandbox.root() / "theirs", mode);
      EXPECT_EQ(::chown(path.c_str(), *other_user(), static_cast<gid_t>(-1)), 0);
      return path;
    };
  };
  // Under Refused, a folder others may only read is still made 0700, but one others may write into
  // (0777) is refused and left as it was. Under Tightened, a group-writable 0775 folder becomes
  // 0700. A link is refused as the folder itself or below a folder others may write into (01777
  // here), but a link higher up in the user's own folder is followed.
  const std::vector<Case> cases = {
      {"missing, with a missing parent", [](const Sandbox& s) { return s.root() / "state" / "Corvalin"; },
       SharedFolder::Refused, std::nullopt, 0700},
      {"ours, readable by others", [](const Sandbox& s) { return make_folder(s.root() / "f", 0755); },
       SharedFolder::Refused, std::nullopt, 0700},
      {"ours, writable by others, refused", [](const Sandbox& s) { return make_folder(s.root() / "f", 0777); },
       SharedFolder::Refused, "others may write into the folder", 0777},
      {"ours, writable by the group, tightened", [](const Sandbox& s) { return make_folder(s.root() / "f", 0775); },
       SharedFolder::Tightened, std::nullopt, 0700},
      {"a link to a folder of ours, refused",
       [](const Sandbox& s) {
         make_folder(s.root() / "real", 0755);
         fs::create_directory_symlink(s.root() / "real", s.root() / "link");
         return s.root() / "link";
       },
       SharedFolder::Tightened, "the folder is a symbolic link", 0755},
      {"below a link in a folder others may write into, refused",
       [](const Sandbox& s) {
         make_folder(s.root() / "real" / "Corvalin", 0755);
         make_folder(s.root() / "shared", 01777);
         fs::create_directory_symlink(s.root() / "real", s.root() / "shared" / "link");
         return s.root() / "shared" / "link" / "Corvalin";
       },
       SharedFolder::Tightened, "the folder is a symbolic link", 0755},
      {"below a link of the user's own",
       [](const Sandbox& s) {
         make_folder(s.root() / "real" / "Corvalin", 0755);
         fs::create_directory_symlink(s.root() / "real", s.root() / "link");
         return s.root() / "link" / "Corvalin";
       },
       SharedFolder::Tightened, std::nullopt, 0700},
      {"a file in the way",
       [](const Sandbox& s) {
         const auto path = s.write("file", "x");
         ::chmod(path.c_str(), 0640);
         return path;
       },
       SharedFolder::Tightened, "Not a directory (os error 20)", 0640},
      {"another user's, private", made_by_other(0700), SharedFolder::Tightened, "the folder belongs to another user",
       0700, true},
      {"another user's, open to all", made_by_other(0777), SharedFolder::Tightened,
       "the folder belongs to another user", 0777, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_other_user && !other_user()) continue;  // only root can give a folder away
    Sandbox sandbox;
    const auto path = c.prepare(sandbox);
    // On failure the error is a text compared whole. On success, path() is the path given and fd()
    // is a descriptor of a directory.
    auto folder = PrivateFolder::open(path, c.shared);
    if (c.error) {
      ASSERT_FALSE(folder);
      EXPECT_EQ(folder.error(), *c.error);
    } else {
      ASSERT_TRUE(folder) << folder.error();
      EXPECT_EQ(folder->path(), path);
      struct stat through_descriptor {};
      ASSERT_EQ(::fstat(folder->fd(), &through_descriptor), 0);
      EXPECT_TRUE(S_ISDIR(through_descriptor.st_mode));
    }
    // A refused folder keeps the mode it had.
    EXPECT_EQ(mode_of(path), c.mode_after);
    if (c.name.starts_with("missing")) {
      // The missing parent is created private too, not just the folder itself.
      EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    }
  }
}

// Where HOME is unset the settings lie in the shared temporary folder, where another account can
// make the settings folder its own, or put a link there to a folder of its own (or of the user's):
// such a folder is neither read (a file placed there could pair a stranger's phone), nor made
// private, nor written into.
TEST(PrivateFolder, ASettingsFolderNotTheUsersOwnIsNeitherReadNorWritten) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& planted_folder, const fs::path& folder)> spoil;
    std::string error;
    bool needs_other_user = false;
  };
  const std::vector<Case> cases = {
      {"another user's",
       [](const fs::path& planted_folder, const fs::path& folder) {
         fs::rename(planted_folder, folder);
         EXPECT_EQ(::chown(folder.c_str(), *other_user(), static_cast<gid_t>(-1)), 0);
       },
       "the folder belongs to another user", true},
      {"a link in its place",
       [](const fs::path& planted_folder, const fs::path& folder) { fs::create_directory_symlink(planted_folder, folder); },
       "the folder is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_other_user && !other_user()) continue;  // only root can give a folder away
    Sandbox sandbox;
    const std::string planted = R"({"paired_devices": [{"device_id": "theirs", "name": "x", "token_hash": "h", "paired_at": 1}]})";
    // planted_folder holds a config with the paired device "theirs" and has mode 0755. spoil then
    // either moves it to the settings path and gives it to another user, or puts a link to it
    // there.
    const auto planted_folder = sandbox.write("theirs/config.json", planted).parent_path();
    ::chmod(planted_folder.c_str(), 0755);
    const auto path = sandbox.root() / "Corvalin" / "config.json";
    c.spoil(planted_folder, path.parent_path());

    log::ScopedCapture capture;
    // The planted paired device must not be loaded.
    const Config config = load_config(path, {.scutil = sandbox.program("scutil", "echo Studio")});
    EXPECT_TRUE(config.paired_devices.empty());
    // The load warns once, with the open error as the reason, and returns defaults.
    const auto warnings = capture->find(log::Level::Warn, "settings folder unusable; defaults used");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field_text("reason"), c.error);

    // Save fails with the same reason and leaves everything as found: the planted file's bytes,
    // the folder's 0755 mode, and no temporary or set-aside file beside config.json.
    const auto saved = config.save(path);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(Sandbox::read(path), planted);
    EXPECT_EQ(mode_of(path.parent_path()), 0755u);
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(path.parent_path())) entries.push_back(entry.path().filename());
    EXPECT_EQ(entries, std::vector<std::string>{"config.json"});
  }
}

// Leftover names take the form config.json.tmp-<pid>-<n>, with pid and n in decimal without
// leading zeros; n may be 0 but pid may not. Only regular files owned by the user whose pid has
// ended are removed. A running pid, this process's own pid, links, folders, other users' files and
// any other name stay.
TEST(RemoveStaleTemporaryFiles, RemovesOnlyOurOwnFilesOfEndedSaves) {
  Sandbox sandbox;
  const auto folder = make_folder(sandbox.root() / "Corvalin", 0700);
  const auto path = folder / "config.json";
  // Gives a pid known to have ended: /bin/true is spawned and waited for.
  auto ended = support::Child::spawn({.program = "/bin/true"});
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_TRUE(ended->wait());
  const std::string gone = std::to_string(ended->pid());
  const std::string running = std::to_string(::getppid());  // the test's parent still runs
  const std::string ours = std::to_string(::getpid());        // this process may be saving

  enum class Kind { File, Folder, Link, OtherUsersFile };
  struct Entry {
    std::string name;
    Kind kind;
    bool removed;
  };
  const std::vector<Entry> entries = {
      {"config.json.tmp-" + gone + "-0", Kind::File, true},
      {"config.json.tmp-" + gone + "-17", Kind::File, true},
      {"config.json.tmp-" + running + "-1", Kind::File, false},
      {"config.json.tmp-" + ours + "-1", Kind::File, false},
      {"config.json.tmp-" + gone + "-2", Kind::Link, false},
      {"config.json.tmp-" + gone + "-3", Kind::Folder, false},
      {"config.json.tmp-" + gone + "-4", Kind::OtherUsersFile, false},
      {"config.json.tmp-" + gone, Kind::File, false},
      {"config.json.tmp-" + gone + "-", Kind::File, false},
      {"config.json.tmp-" + gone + "-1.old", Kind::File, false},
      {"config.json.tmp-0" + gone + "-1", Kind::File, false},
      {"config.json.tmp-" + gone + "-01", Kind::File, false},
      {"config.json.tmp--1-1", Kind::File, false},
      {"config.json.tmp-0-1", Kind::File, false},
      {"config.jsonx.tmp-" + gone + "-1", Kind::File, false},
      {"other.json.tmp-" + gone + "-1", Kind::File, false},
      {"config.json", Kind::File, false},
  };
  const auto outside = sandbox.write("outside", "keep\n");
  for (const auto& entry : entries) {
    const auto entry_path = folder / entry.name;
    switch (entry.kind) {
      case Kind::File: sandbox.write("Corvalin/" + entry.name, "{"); break;
      case Kind::Folder: fs::create_directory(entry_path); break;
      case Kind::Link: fs::create_symlink(outside, entry_path); break;
      case Kind::OtherUsersFile:
        sandbox.write("Corvalin/" + entry.name, "{");
        if (other_user()) {
          EXPECT_EQ(::chown(entry_path.c_str(), *other_user(), static_cast<gid_t>(-1)), 0);
        }
        break;
    }
  }

  // The removal works inside the folder opened here, matching names against path's file name.
  auto opened = PrivateFolder::open(folder, SharedFolder::Tightened);
  ASSERT_TRUE(opened) << opened.error();
  remove_stale_temporary_files(*opened, path.filename().string());

  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.name);
    // Without root the chown is skipped, so that file is the user's own and is removed like the
    // other ended saves.
    const bool other_users_as_ours = entry.kind == Kind::OtherUsersFile && !other_user();
    EXPECT_EQ(!fs::exists(fs::symlink_status(folder / entry.name)), entry.removed || other_users_as_ours);
  }
  // The link's target outside the folder keeps its contents, since links are left in place and
  // never followed.
  EXPECT_EQ(Sandbox::read(outside), "keep\n");
}

}  // namespace
}  // namespace corvalin::config

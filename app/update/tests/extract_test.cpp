/*
 * Tests unpacking and installing update packages that the fixtures build in memory as tar.gz, each
 * run inside a fresh Sandbox folder. The Extract tests cover written paths and modes, every
 * refusal reason, and the entry and size caps. The Install fixture places an old installed bundle
 * in the sandbox and checks that install_package replaces it with a newer package, or leaves every
 * file unchanged when it refuses. The last test checks when find_installed_bundle recognises a
 * bundle.
 */
#include "app/update/extract.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/update/bundle.hpp"
#include "app/update/tests/update_fixtures.hpp"

namespace corvalin::update {
namespace {

using namespace testing;
using Kind = Entry::Kind;

TEST(Extract, WritesTheBundleWithOurOwnModes) {
  Sandbox sandbox;
  auto entries = bundle_entries("Corvalin", "0.3.0");
  entries.push_back({"Corvalin/lib", Kind::Folder});
  entries.push_back({"Corvalin/lib/data.txt", Kind::File, "data"});
  // "current" points within its own folder. "lib/up" climbs with a leading "..", which
  // link_stays_inside allows because it climbs through real folders only.
  entries.push_back({"Corvalin/current", Kind::Link, "", "lib/data.txt"});
  entries.push_back({"Corvalin/lib/up", Kind::Link, "", "../version"});
  const auto top = extract_package(bytes_of(make_tar_gz(entries)), sandbox.root(), "corvalin");
  ASSERT_TRUE(top) << top.error();
  // The answer is under the canonical sandbox root, because extract_package resolves `into` before
  // writing.
  EXPECT_EQ(*top, fs::canonical(sandbox.root()) / "Corvalin");
  EXPECT_EQ(Sandbox::read(*top / "current"), "data");
  EXPECT_EQ(Sandbox::read(*top / "lib/up"), "0.3.0\n");
  const auto mode = [](const fs::path& path) {
    struct stat info{};
    ::lstat(path.c_str(), &info);
    // Only permission bits are compared: set-id and sticky bits plus the nine rwx bits.
    return info.st_mode & 07777;
  };
  EXPECT_EQ(mode(*top / "corvalin"), 0755u);
  // Only the program directly in the top folder gets 0755, so this file's archive mode of 0777
  // becomes 0644.
  EXPECT_EQ(mode(*top / "lib/data.txt") & 0111, 0u);  // 0777 in the archive
  // Folders get 0755, so neither group nor others may write to them.
  EXPECT_EQ(mode(*top / "lib") & 0022, 0u);
}

TEST(Extract, RefusesWhatCouldLeaveTheBundle) {
  struct Case {
    const char* name;
    std::vector<Entry> extra;
    std::string error;  // the beginning of the text
  };
  // "a link to its own folder's parent" is lib/out → ../../x: depth starts at 1 and the second
  // ".." finds 0. "through another link" refuses "top/../.." because a ".." follows a name, even
  // though "top" itself stays inside.
  const Case cases[] = {
      {"path traversal", {{"Corvalin/../../evil", Kind::File, "x"}}, "the update package has an entry outside its folder"},
      {"an absolute path", {{"/tmp/evil", Kind::File, "x"}}, "the update package has an entry outside its folder"},
      {"a link out of the bundle", {{"Corvalin/out", Kind::Link, "", "../../etc"}}, "the update package holds a link that leaves the bundle"},
      {"a link to its own folder's parent", {{"Corvalin/lib/out", Kind::Link, "", "../../x"}}, "the update package holds a link that leaves the bundle"},
      {"a link that climbs out through another link",
       {{"Corvalin/lib", Kind::Folder},
        {"Corvalin/lib/deep", Kind::Folder},
        {"Corvalin/lib/deep/top", Kind::Link, "", "../.."},
        {"Corvalin/lib/deep/out", Kind::Link, "", "top/../.."}},
       "the update package holds a link that leaves the bundle"},
      {"an absolute link", {{"Corvalin/abs", Kind::Link, "", "/etc/passwd"}}, "the update package holds a link that leaves the bundle"},
      {"a hard link", {{"Corvalin/hard", Kind::HardLink, "", "Corvalin/version"}}, "the update package holds a hard link"},
      {"a FIFO", {{"Corvalin/fifo", Kind::Fifo}}, "the update package holds a device, FIFO or socket"},
      {"a device", {{"Corvalin/null", Kind::Device}}, "the update package holds a device, FIFO or socket"},
      {"two top folders", {{"Other/file", Kind::File, "x"}}, "the update package has more than one top folder"},
      {"a file beside the folder", {{"loose", Kind::File, "x"}}, "the update package has more than one top folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    const auto into = sandbox.root() / "into";
    // Unpacking into a subfolder means a one-level escape would land in the sandbox root, which
    // the checks below look at.
    fs::create_directory(into);
    auto entries = bundle_entries("Corvalin", "0.3.0");
    // The refused entries come after a normal bundle, so earlier entries may already be written
    // when the refusal happens.
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    const auto top = extract_package(bytes_of(make_tar_gz(entries)), into, "corvalin");
    ASSERT_FALSE(top);
    // Only the beginning is matched, since refused() appends the offending path.
    EXPECT_TRUE(top.error().starts_with(c.error)) << top.error();
    EXPECT_FALSE(fs::exists(sandbox.root() / "evil"));
    EXPECT_FALSE(fs::exists("/tmp/evil"));
  }
}

TEST(Extract, CapsEntriesAndSize) {
  Sandbox sandbox;
  // The program's content is 5000 bytes, which alone exceeds the 4096-byte cap used below.
  auto entries = bundle_entries("Corvalin", "0.3.0", std::string(5000, 'x'));
  const std::string package = make_tar_gz(entries);
  const auto too_many = extract_package(bytes_of(package), sandbox.root(), "corvalin", {.max_entries = 2});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "the update package holds too many entries");
  // The first run may have written part of the bundle, and existing files are never overwritten,
  // so they are removed before the second run.
  fs::remove_all(sandbox.root() / "Corvalin");
  const auto too_large = extract_package(bytes_of(package), sandbox.root(), "corvalin", {.max_bytes = 4096});
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "the update package is too large when unpacked");
  const auto garbage = extract_package(bytes_of("not an archive at all"), sandbox.root(), "corvalin");
  // Only the failure is checked; the library's error text is not fixed.
  EXPECT_FALSE(garbage);
}

// An installed bundle beside which packages are installed.
class Install : public ::testing::Test {
 protected:
  // The installed bundle is a folder holding the program and a version file whose text is 0.2.1.
  Install() {
    sandbox_.write("Corvalin/corvalin", "old program");
    sandbox_.write("Corvalin/version", "0.2.1\n");
  }
  InstalledBundle bundle() const { return {sandbox_.root() / "Corvalin"}; }
  // The bundle's files and the folder beside it, as text.
  std::string snapshot() const {
    std::string all;
    // Lists every path under the root with each file's content, so any change or leftover folder
    // beside the bundle shows up as a difference.
    for (const auto& entry : fs::recursive_directory_iterator(sandbox_.root()))
      all += entry.path().string() + "=" + (entry.is_regular_file() ? Sandbox::read(entry.path()) : "") + "\n";
    return all;
  }
  Sandbox sandbox_;
};

TEST_F(Install, SwapsTheBundleAndRemovesTheOld) {
  // The package's top folder name differs from the installed folder's; the installed folder is
  // still the one that ends up with the new program.
  const auto package = make_tar_gz(bundle_entries("Corvalin-0.3.0", "0.3.0", "new program"));
  const auto installed = install_package(bundle(), bytes_of(package), *shell::parse_semantic_version("0.3.0"),
                                         *shell::parse_semantic_version("0.2.1"));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(Sandbox::read(bundle().executable()), "new program");
  EXPECT_EQ(Sandbox::read(bundle().folder / "version"), "0.3.0\n");
  // Exactly one entry is left in the root: no old copy or unpacked folder remains beside the
  // bundle.
  EXPECT_EQ(std::distance(fs::directory_iterator(sandbox_.root()), fs::directory_iterator()), 1);
}

TEST_F(Install, LeavesTheBundleUntouchedOnEveryRefusal) {
  struct Case {
    const char* name;
    std::string package;
    const char* release;
    std::string error;
  };
  const Case cases[] = {
      {"an older inner version", make_tar_gz(bundle_entries("C", "0.2.0")), "0.3.0",
       "the update package holds version 0.2.0, not the release's 0.3.0"},
      {"the running version inside", make_tar_gz(bundle_entries("C", "0.2.1")), "0.2.1",
       "the update package holds version 0.2.1, not newer than the running 0.2.1"},
      {"no program", make_tar_gz({{"C/version", Entry::Kind::File, "0.3.0"}}), "0.3.0",
       "the update package holds no bundle with `corvalin` and its `version`"},
      {"a link out", make_tar_gz({{"C/corvalin", Entry::Kind::Link, "", "../../bin/sh"}, {"C/version", Entry::Kind::File, "0.3.0"}}),
       "0.3.0", "the update package holds a link that leaves the bundle: C/corvalin"},
  };
  // Taken once before all cases, so each refusal must also leave no folder behind that a later
  // case would see.
  const std::string before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto installed = install_package(bundle(), bytes_of(c.package), *shell::parse_semantic_version(c.release),
                                           *shell::parse_semantic_version("0.2.1"));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(snapshot(), before);
  }
}

TEST(InstalledBundleLayout, IsFoundOnlyBesideItsVersion) {
  Sandbox sandbox;
  const auto program = sandbox.write("Corvalin/corvalin", "p");
  // A program without a version file beside it is not an installed bundle.
  EXPECT_FALSE(find_installed_bundle(program));  // a build tree: no version file
  sandbox.write("Corvalin/version", "0.2.1\n");
  const auto found = find_installed_bundle(program);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->folder, sandbox.root() / "Corvalin");
  // A file other than the bundle's program is not accepted, even with a valid version beside it.
  EXPECT_FALSE(find_installed_bundle(sandbox.write("Corvalin/other", "p")));
  sandbox.write("Corvalin/version", "not a version\n");
  const auto unversioned = find_installed_bundle(program);
  ASSERT_FALSE(unversioned);
  // A version file that does not parse gives not_installed_text, just as a missing one would.
  EXPECT_EQ(unversioned.error(), not_installed_text);
}

}  // namespace
}  // namespace corvalin::update

/*
 * Tests how the macOS media adapter's folder is found. locate_adapter accepts a folder only when
 * it holds the Perl script as a file and the framework as a folder. It prefers copies under bin
 * and build, and inside an app bundle it prefers Contents/Frameworks, returning link-resolved
 * paths. find_adapter lets a set variable decide alone; otherwise it tries adapter_candidates in
 * order and names every candidate when none fits. Each test builds its tree under a fresh
 * temporary root that TearDown deletes.
 */
#include "core/media/macos/adapter_paths.hpp"

#include <fstream>

#include <gtest/gtest.h>

namespace corvalin::media::macos {
namespace {

namespace fs = std::filesystem;

class AdapterSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the string's own writable buffer is passed
    // and afterwards holds the created folder's name.
    std::string pattern = (fs::temp_directory_path() / "corvalin-adapter-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Resolving links in the temporary path makes paths built from root_ equal to the fully
    // resolved paths the search returns, which the symlink test depends on.
    root_ = fs::canonical(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates any missing parent folders and writes a one-line file, replacing an existing one;
  // returns the absolute path.
  fs::path file(const fs::path& relative) {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "# adapter\n";
    return path;
  }
  fs::path folder(const fs::path& relative) {
    fs::create_directories(root_ / relative);
    return root_ / relative;
  }
  // A folder with the script and the framework at its top.
  fs::path adapter(const fs::path& relative) {
    file(relative / "mediaremote-adapter.pl");
    folder(relative / "MediaRemoteAdapter.framework");
    return root_ / relative;
  }

  fs::path root_;
};

// The "missing" folder is never created, and the search still answers nullopt for it.
TEST_F(AdapterSearchTest, AFolderNeedsBothTheScriptAndTheFramework) {
  EXPECT_EQ(locate_adapter(adapter("both")),
            (AdapterPaths{root_ / "both/mediaremote-adapter.pl", root_ / "both/MediaRemoteAdapter.framework"}));
  file("script-only/mediaremote-adapter.pl");
  EXPECT_EQ(locate_adapter(root_ / "script-only"), std::nullopt);
  folder("framework-only/MediaRemoteAdapter.framework");
  EXPECT_EQ(locate_adapter(root_ / "framework-only"), std::nullopt);
  EXPECT_EQ(locate_adapter(root_ / "missing"), std::nullopt);
}

// Folder a holds complete copies at its top and also under bin and build, yet the bin script and
// the build framework win.
TEST_F(AdapterSearchTest, ScriptUnderBinAndFrameworkUnderBuildComeFirst) {
  adapter("a");
  file("a/bin/mediaremote-adapter.pl");
  folder("a/build/MediaRemoteAdapter.framework");
  EXPECT_EQ(locate_adapter(root_ / "a"),
            (AdapterPaths{root_ / "a/bin/mediaremote-adapter.pl", root_ / "a/build/MediaRemoteAdapter.framework"}));

  // Inside an application bundle: Contents/Resources/mediaremote-adapter and Contents/Frameworks.
  adapter("App.app/Contents/Resources/mediaremote-adapter");
  // The bundle's Contents/Frameworks copy is chosen over the framework that adapter() put beside
  // the script.
  folder("App.app/Contents/Frameworks/MediaRemoteAdapter.framework");
  EXPECT_EQ(locate_adapter(root_ / "App.app/Contents/Resources/mediaremote-adapter")->framework_path,
            root_ / "App.app/Contents/Frameworks/MediaRemoteAdapter.framework");
}

// The names alone are not enough: the script must not be a folder and the framework must not be a
// file.
TEST_F(AdapterSearchTest, AScriptThatIsAFolderOrAFrameworkThatIsAFileIsRefused) {
  folder("a/mediaremote-adapter.pl");
  folder("a/MediaRemoteAdapter.framework");
  EXPECT_EQ(locate_adapter(root_ / "a"), std::nullopt);
  file("b/mediaremote-adapter.pl");
  file("b/MediaRemoteAdapter.framework");
  EXPECT_EQ(locate_adapter(root_ / "b"), std::nullopt);
}

// The chain runs via to linked to real. The path also passes through "..", and both results come
// back as the real files.
TEST_F(AdapterSearchTest, SymbolicLinksAreFollowedAndResolved) {
  adapter("real");
  folder("linked");
  fs::create_symlink(root_ / "real/mediaremote-adapter.pl", root_ / "linked/mediaremote-adapter.pl");
  fs::create_directory_symlink(root_ / "real/MediaRemoteAdapter.framework", root_ / "linked/MediaRemoteAdapter.framework");
  fs::create_directory_symlink(root_ / "linked", root_ / "via");
  EXPECT_EQ(locate_adapter(root_ / "via/../via"),
            (AdapterPaths{root_ / "real/mediaremote-adapter.pl", root_ / "real/MediaRemoteAdapter.framework"}));
}

// Search: variable, executable inside the bundle, build folder that does not exist.
TEST_F(AdapterSearchTest, TheVariableAloneDecidesWhenSet) {
  adapter("App.app/Contents/Resources/mediaremote-adapter");
  file("partial/mediaremote-adapter.pl");
  // The variable names a folder with only the script, so the search fails with this message even
  // though the bundle holds a complete adapter.
  AdapterSearch search{(root_ / "partial").string(), root_ / "App.app/Contents/MacOS/corvalin", root_ / "nowhere"};
  auto found = find_adapter(search);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "CORVALIN_MEDIAREMOTE_ADAPTER_DIR points at " + (root_ / "partial").string() +
                               ", which has no mediaremote-adapter.pl and MediaRemoteAdapter.framework");

  search.variable = (root_ / "App.app/Contents/Resources/mediaremote-adapter").string();
  ASSERT_TRUE(find_adapter(search));
  EXPECT_EQ(find_adapter(search)->script_path, root_ / "App.app/Contents/Resources/mediaremote-adapter/mediaremote-adapter.pl");
}

// The bundle candidate keeps its ".." unnormalised. Adapters are then added from the last
// candidate to the first, and each newly added earlier one takes over.
TEST_F(AdapterSearchTest, WithoutTheVariableTheCandidatesAreTriedInOrder) {
  const fs::path executable = root_ / "App.app/Contents/MacOS/corvalin";
  AdapterSearch search{std::nullopt, executable, root_ / "build/tools/media_adapter"};
  EXPECT_EQ(adapter_candidates(search),
            (std::vector<fs::path>{root_ / "App.app/Contents/MacOS/../Resources/mediaremote-adapter",
                                   root_ / "App.app/Contents/MacOS/mediaremote-adapter",
                                   root_ / "build/tools/media_adapter"}));

  adapter("build/tools/media_adapter");
  EXPECT_EQ(find_adapter(search)->script_path, root_ / "build/tools/media_adapter/mediaremote-adapter.pl");
  adapter("App.app/Contents/MacOS/mediaremote-adapter");
  EXPECT_EQ(find_adapter(search)->script_path, root_ / "App.app/Contents/MacOS/mediaremote-adapter/mediaremote-adapter.pl");
  adapter("App.app/Contents/Resources/mediaremote-adapter");
  EXPECT_EQ(find_adapter(search)->script_path,
            root_ / "App.app/Contents/Resources/mediaremote-adapter/mediaremote-adapter.pl");

  // Without an executable path, only the build folder remains as a candidate.
  search.executable_path.reset();
  EXPECT_EQ(adapter_candidates(search), (std::vector<fs::path>{root_ / "build/tools/media_adapter"}));
}

// Candidates are listed in search order, joined by ", ", after the build hint.
TEST_F(AdapterSearchTest, NotFoundNamesEveryCandidate) {
  AdapterSearch search{std::nullopt, root_ / "bin/corvalin", root_ / "dev"};
  auto found = find_adapter(search);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(),
            "media backend unavailable: mediaremote-adapter was not found. Build it with `sh "
            "desktop/scripts/build-mediaremote-adapter.sh`, or point CORVALIN_MEDIAREMOTE_ADAPTER_DIR at it. Looked "
            "in: " +
                (root_ / "bin/../Resources/mediaremote-adapter").string() + ", " +
                (root_ / "bin/mediaremote-adapter").string() + ", " + (root_ / "dev").string());
}

// Runs against the real test executable, so its path must exist and the build folder must end in
// media_adapter.
TEST(AdapterSearchOfThisProcess, LooksBesideThisExecutableAndInTheBuildTree) {
  AdapterSearch search = adapter_search_of_this_process();
  ASSERT_TRUE(search.executable_path);
  EXPECT_TRUE(fs::exists(*search.executable_path));
  EXPECT_EQ(search.build_dir, build_adapter_dir());
  EXPECT_EQ(build_adapter_dir().filename(), "media_adapter");
}

}  // namespace
}  // namespace corvalin::media::macos

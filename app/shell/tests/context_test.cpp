/*
 * Checks the ApplicationContext built from the fixture assets: the product identity, the single
 * hidden settings window and the plug-in settings. Also tests semantic version parsing and
 * ordering, and run_on_context_thread, which builds the context on a thread of its own and tells a
 * failed build apart from a failed thread.
 */
#include "app/shell/context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include "support/ids.hpp"

namespace corvalin::shell {
extern const EmbeddedAssetMap fixture_assets;
}

namespace corvalin::shell {
namespace {

// A failed build is reported through EXPECT_TRUE, because the helper must still return a context.
ApplicationContext built() {
  auto context = build_application_context(fixture_assets);
  EXPECT_TRUE(context.has_value());
  return std::move(*context);
}

TEST(ApplicationContext, CarriesTheProductsIdentity) {
  const ApplicationContext context = built();
  EXPECT_EQ(context.config.product_name, "Corvalin");
  EXPECT_EQ(context.config.version, "0.2.1");
  EXPECT_EQ(context.config.identifier, "com.corvalin.desktop");
  EXPECT_FALSE(context.config.content_security_policy.has_value());
  EXPECT_EQ(context.package_info.name, context.config.product_name);
  EXPECT_EQ(context.package_info.authors, "Corvalin");
  EXPECT_EQ(context.package_info.description, "Corvalin desktop agent");
  EXPECT_EQ(context.package_info.package_name, "corvalin-desktop");
  // "0.2.1" parses to major 0, minor 2, patch 1, with an empty pre-release and empty build
  // metadata.
  EXPECT_EQ(context.package_info.version, (SemanticVersion{0, 2, 1, "", ""}));
  EXPECT_EQ(context.assets, &fixture_assets);
  ASSERT_NE(context.default_window_icon, nullptr);
  EXPECT_EQ(context.default_window_icon->size(), 4096u);
  EXPECT_EQ(context.command_permissions.allowed.size(), 99u);
}

TEST(ApplicationContext, HasOneSettingsWindowCreatedHidden) {
  const ApplicationContext context = built();
  ASSERT_EQ(context.config.windows.size(), 1u);
  // Windows are looked up by exact, case-sensitive label.
  EXPECT_EQ(context.config.window("main"), nullptr);
  EXPECT_EQ(context.config.window("Settings"), nullptr);
  const SettingsWindowConfig* window = context.config.window("settings");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->title, "Corvalin");
  EXPECT_EQ(window->url, "index.html");
  EXPECT_TRUE(window->create);
  EXPECT_FALSE(window->visible);
  EXPECT_EQ(window->width, 920.0);
  EXPECT_EQ(window->height, 740.0);
  EXPECT_EQ(window->min_width, 680.0);
  EXPECT_EQ(window->min_height, 540.0);
  EXPECT_TRUE(window->resizable && window->maximizable && window->closable);
  EXPECT_FALSE(window->maximized || window->fullscreen);
}

TEST(ApplicationContext, OnlyTheUpdaterHasPluginSettings) {
  const ApplicationContext context = built();
  EXPECT_EQ(context.config.plugins.size(), 1u);
  for (const char* name : {"single-instance", "autostart", "opener", "notification", "window-state"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(context.config.plugin_settings(name), nullptr);
  }
  const nlohmann::ordered_json* updater = context.config.plugin_settings("updater");
  ASSERT_NE(updater, nullptr);
  // ordered_json keeps the configured key order, so "endpoints" comes first.
  EXPECT_EQ(updater->begin().key(), "endpoints");
  ASSERT_EQ(updater->at("endpoints").size(), 1u);
  EXPECT_TRUE(updater->at("endpoints")[0].get<std::string>().ends_with("/releases/latest-macos.json"));
  const std::string pubkey = updater->at("pubkey").get<std::string>();
  // 152 base64 characters make 38 groups of 3 bytes, or 114 bytes. One padding character leaves
  // 113 bytes.
  EXPECT_EQ(pubkey.size(), 152u);
  const auto key_file = support::base64_decode(pubkey);
  ASSERT_TRUE(key_file.has_value());
  EXPECT_EQ(key_file->size(), 113u);
}

TEST(SemanticVersion, ComparesNumericallyWithPreReleasesBelowTheirRelease) {
  struct Case {
    std::string_view a, b;
    int order;  // sign of a <=> b
  };
  // The cases cover the ordering rules. Parts compare as numbers (0.2.1 is below 0.10.0), and a
  // pre-release sorts below its release. Numeric pre-release identifiers compare numerically
  // (alpha.2 is below alpha.10), and alphanumeric identifiers sort above numeric ones. Build
  // metadata is ignored, and a longer pre-release sorts higher when its prefix is equal.
  const Case cases[] = {{"0.2.1", "0.2.1", 0},        {"0.2.1", "0.2.2", -1},         {"0.2.1", "0.10.0", -1},
                        {"1.0.0", "0.99.99", 1},      {"1.0.0-alpha", "1.0.0", -1},   {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
                        {"1.0.0-alpha", "1.0.0-1", 1}, {"1.0.0+build.5", "1.0.0", 0}, {"1.0.0-rc.1", "1.0.0-rc.1.1", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    const auto a = parse_semantic_version(c.a);
    const auto b = parse_semantic_version(c.b);
    ASSERT_TRUE(a && b);
    const auto order = *a <=> *b;
    EXPECT_EQ(order < 0 ? -1 : (order > 0 ? 1 : 0), c.order);
    EXPECT_EQ(to_string(*a), c.a);  // the text form reads back as written
  }
  // Refused inputs: fewer or more than three parts, a leading zero, a non-numeric part, an empty
  // part and a leading minus.
  for (const std::string_view bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.x.3", "1..3", "-1.2.3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_semantic_version(bad).has_value());
  }
}

TEST(ContextThread, BuildsOnAnEightMebibyteStackOffTheCallingThread) {
  std::size_t stack = 0;
  pthread_t builder{};
  // The lambda records its own thread and stack size from inside the context thread.
  auto context = run_on_context_thread([&]() -> Result<ApplicationContext, std::string> {
    builder = pthread_self();
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    return build_application_context(fixture_assets);
  });
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(stack, context_thread_stack_bytes);
  // The build ran on a thread other than the caller's.
  EXPECT_FALSE(pthread_equal(builder, pthread_self()));
}

TEST(ContextThread, ABuildFailureIsToldApartFromTheThread) {
  auto context = run_on_context_thread(
      []() -> Result<ApplicationContext, std::string> { return make_unexpected(std::string("bad version")); });
  ASSERT_FALSE(context.has_value());
  // A build error comes back with thread_not_created false and the build's own text unchanged.
  EXPECT_FALSE(context.error().thread_not_created);
  EXPECT_EQ(context.error().text, "bad version");
}

}  // namespace
}  // namespace corvalin::shell

/*
 * Tests the bundled permission catalog and how it resolves. permission_catalog maps manifest ids
 * to their definitions and default sets. resolve_capability flattens a capability, meaning window
 * labels plus permission names, into a CommandPermissionTable of allowed and denied commands keyed
 * as "plugin:<part>|<command>", each with its grants, and a table of global URL scopes.
 * check_command and check_url_scope answer single calls with nothing for allowed or a refusal
 * text. The pinned counts of manifests, definitions and commands make any change to the catalog
 * fail a test until the numbers are updated.
 */
#include "app/shell/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvalin::shell {
namespace {

// Command names use underscores while permission identifiers use hyphens, so set_size matches the
// identifier suffix set-size.
std::string kebab(std::string text) {
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

TEST(PermissionCatalog, HoldsFifteenManifestsInByteOrderWith385Definitions) {
  const PermissionCatalog& catalog = permission_catalog();
  EXPECT_EQ(catalog.size(), 15u);
  std::size_t definitions = 0;
  std::vector<std::string> order;
  for (const auto& [id, manifest] : catalog) {
    definitions += manifest.permissions.size();
    order.push_back(id);
  }
  EXPECT_EQ(definitions, 385u);
  // The catalog must iterate its ids in sorted order; std::string compares bytewise, so "core"
  // precedes "core:app" because a prefix sorts before its extensions.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(order.front(), "autostart");
  // Comparing the iterators checks relative position in the iteration order, not just presence.
  EXPECT_LT(std::find(order.begin(), order.end(), "core"), std::find(order.begin(), order.end(), "core:app"));
}

// Every command has exactly an allow- and a deny- definition of itself; the one other definition
// is the opener's URL scope; every default member is an allow- of its own manifest.
TEST(PermissionCatalog, DefinitionsKeepTheirInvariants) {
  std::size_t commands = 0;
  for (const auto& [id, manifest] : permission_catalog()) {
    SCOPED_TRACE(id);
    for (const auto& [key, definition] : manifest.permissions) {
      SCOPED_TRACE(key);
      EXPECT_EQ(key, definition.identifier);
      // The single definition that names no command: the opener's URL allow-list.
      if (key == "allow-default-urls") {
        EXPECT_EQ(id, "opener");
        EXPECT_TRUE(definition.allowed_commands.empty() && definition.denied_commands.empty());
        // Four patterns; only the first and last are pinned by their exact JSON text.
        ASSERT_EQ(definition.scope_allow.size(), 4u);
        EXPECT_EQ(definition.scope_allow[0].dump(), R"({"url":"mailto:*"})");
        EXPECT_EQ(definition.scope_allow[3].dump(), R"({"url":"https://*"})");
        continue;
      }
      EXPECT_TRUE(definition.scope_allow.empty());
      // Worked example: "allow-set-size" must hold exactly one allowed command "set_size" and no
      // denied one, kebab gives "set-size", and "deny-set-size" must exist as its twin.
      const bool allow = key.starts_with("allow-");
      const auto& named = allow ? definition.allowed_commands : definition.denied_commands;
      const auto& other = allow ? definition.denied_commands : definition.allowed_commands;
      ASSERT_EQ(named.size(), 1u);
      EXPECT_TRUE(other.empty());
      EXPECT_EQ(key, (allow ? "allow-" : "deny-") + kebab(named[0]));
      const std::string twin = (allow ? "deny-" : "allow-") + kebab(named[0]);
      EXPECT_TRUE(manifest.permissions.contains(twin));
      // Each command has one allow- and one deny- definition, so counting only allow- keys counts
      // every command once.
      if (allow) ++commands;
    }
    // Every manifest has a default set called "default" and no other named sets.
    ASSERT_TRUE(manifest.default_set.has_value());
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_TRUE(manifest.named_sets.empty());
    for (const std::string& member : manifest.default_set->members) {
      SCOPED_TRACE(member);
      // The core manifest's default set is made of other manifests' defaults, such as
      // "core:app:default", rather than its own allow- entries.
      if (id == "core") {
        EXPECT_TRUE(member.starts_with("core:") && member.ends_with(":default"));
      } else {
        EXPECT_TRUE(member.starts_with("allow-"));
        EXPECT_TRUE(manifest.permissions.contains(member));
      }
    }
  }
  // 192 commands across all manifests, against the 385 definitions: two per command plus the
  // opener's URL scope.
  EXPECT_EQ(commands, 192u);
}

TEST(SettingsCapability, ResolvesToTheNinetyNineCommandsAndTheOpenerScope) {
  const CommandPermissionTable table = resolve_capability(permission_catalog(), settings_capability());
  // Resolution only grants; nothing in this capability denies.
  EXPECT_EQ(table.allowed.size(), 99u);
  EXPECT_TRUE(table.denied.empty());
  std::map<std::string, int> per_part;
  for (const auto& [key, grants] : table.allowed) {
    SCOPED_TRACE(key);
    ASSERT_EQ(grants.size(), 1u);
    // Each command gets one grant, limited to the local origin and to the window pattern
    // "settings".
    EXPECT_TRUE(grants[0].local_origin_only);
    EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"settings"});
    // "plugin:" is seven characters, so the substring runs from there to the bar:
    // "plugin:window|show" counts under "window".
    per_part[key.substr(7, key.find('|') - 7)]++;
  }
  // The per-part counts add up to the 99 commands above (8+3+4+5+22+2+8+1+12+4+30).
  const std::map<std::string, int> expected{{"app", 8},  {"autostart", 3}, {"event", 4},   {"image", 5},
                                            {"menu", 22}, {"opener", 2},   {"path", 8},    {"resources", 1},
                                            {"tray", 12}, {"webview", 4},  {"window", 30}};
  EXPECT_EQ(per_part, expected);
  ASSERT_EQ(table.global_scopes.size(), 1u);
  // The opener scope keeps the patterns of allow-default-urls in their defined order.
  EXPECT_EQ(table.global_scopes.at("opener").allowed,
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(SettingsCapability, CoreDefaultAloneGivesNinetyTwoCommands) {
  // core:default alone yields 92 of the 99 commands, and plugin:window|show is not among them.
  const CommandPermissionTable table = resolve_capability(permission_catalog(), Capability{{"settings"}, {"core:default"}});
  EXPECT_EQ(table.allowed.size(), 92u);
  EXPECT_FALSE(table.allowed.contains("plugin:window|show"));
}

TEST(CommandCheck, OnlyGrantedCommandsFromTheSettingsWindowsOwnPagePass) {
  const CommandPermissionTable table = resolve_capability(permission_catalog(), settings_capability());
  struct Case {
    std::string_view key;
    std::string_view label;
    bool local;
    bool allowed;
  };
  // Command and window label are matched exactly and case-sensitively, and a granted command from
  // a non-local call site is still refused.
  const Case cases[] = {
      {"plugin:window|show", "settings", true, true},
      {"plugin:window|hide", "settings", true, true},
      {"plugin:window|internal_toggle_maximize", "settings", true, true},
      {"plugin:event|listen", "settings", true, true},
      {"plugin:opener|open_url", "settings", true, true},
      {"plugin:autostart|enable", "settings", true, true},
      {"plugin:window|set_size", "settings", true, false},
      {"plugin:window|close", "settings", true, false},
      {"plugin:opener|open_path", "settings", true, false},
      {"plugin:updater|check", "settings", true, false},
      {"plugin:notification|notify", "settings", true, false},
      {"plugin:window-state|save_window_state", "settings", true, false},
      {"plugin:window|SHOW", "settings", true, false},
      {"plugin:window|show", "settings", false, false},
      {"plugin:window|show", "settings2", true, false},
      {"plugin:window|show", "Settings", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::string(c.label) + (c.local ? " local" : " remote"));
    // An empty optional means the call passes; otherwise it holds the refusal text checked below.
    const auto refusal = check_command(table, c.key, CallSite{std::string(c.label), c.local});
    EXPECT_EQ(!refusal.has_value(), c.allowed);
    if (refusal) {
      EXPECT_EQ(*refusal, "Command " + std::string(c.key) + " not allowed by ACL");
    }
  }
}

TEST(UrlScope, OnlyMailTelephoneAndWebAddressesMayBeOpened) {
  const CommandPermissionTable table = resolve_capability(permission_catalog(), settings_capability());
  const UrlScope& scope = table.global_scopes.at("opener");
  struct Case {
    std::string_view url;
    bool allowed;
  };
  // Patterns are anchored and case-sensitive: an upper-case scheme, a leading space or an empty
  // string matches none of the four allowed schemes.
  const Case cases[] = {
      {"https://apps.example/app/corvalin", true}, {"http://localhost:8080/", true}, {"mailto:help@example.com", true},
      {"tel:+15550100", true},                     {"file:///etc/passwd", false},    {"corvalin://localhost/", false},
      {"javascript:alert(1)", false},              {"HTTPS://x", false},             {"x-apple.systempreferences:", false},
      {" https://x", false},                       {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto refusal = check_url_scope(scope, c.url);
    EXPECT_EQ(!refusal.has_value(), c.allowed);
    if (refusal) {
      EXPECT_EQ(*refusal, "Not allowed to open url " + std::string(c.url));
    }
  }
}

TEST(GlobMatch, WildcardsMatchAnyTextIncludingNone) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  };
  const Case cases[] = {{"settings", "settings", true}, {"settings", "settings-2", false}, {"*", "", true},
                        {"a*b*c", "abc", true},         {"a*b*c", "aXbYbZc", true},       {"a*b*c", "acb", false},
                        {"*.js", "x.jsx", false},       {"https://*", "https://", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text));
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
  }
}

}  // namespace
}  // namespace corvalin::shell

/*
 * Builds the shell's permission catalogue from compact per-manifest command lists, expands a
 * capability's references against it into a table keyed by "plugin:<part>|<command>", and answers
 * command and URL checks from that table. Each command yields an allow- and a deny- permission,
 * and each manifest gets a default set. resolve_capability passes every reference to expand, which
 * recurses through default sets down to single permissions. check_command and check_url_scope both
 * match patterns through glob_match. Everything built here is const after its first construction.
 */
#include "app/shell/permissions.hpp"

#include <algorithm>
#include <initializer_list>

#include "support/check.hpp"

namespace corvalin::shell {

namespace {

// One manifest's raw data: the command names as the page sends them, with underscores, from which
// build_catalogue derives every permission identifier.
struct ManifestSource {
  std::string_view identifier;
  std::initializer_list<std::string_view> commands;
  // Commands whose allow- permission is in the default set, in stored order; a qualified member
  // ("core:app:default") or a scope permission is written out in full with a leading "=".
  std::initializer_list<std::string_view> default_members;
};

// The framework's version command has the framework's own name for it.
constexpr std::string_view framework_version_command = "framework_version";

// A function-local static, built on first use; only build_catalogue reads it, and that runs once
// through permission_catalog's own static.
const std::initializer_list<ManifestSource>& catalogue_sources() {
  static const std::initializer_list<ManifestSource> sources = {
      {"autostart", {"disable", "enable", "is_enabled"}, {"enable", "disable", "is_enabled"}},
      {"core",
       {},
       {"=core:path:default", "=core:event:default", "=core:window:default", "=core:webview:default",
        "=core:app:default", "=core:image:default", "=core:resources:default", "=core:menu:default",
        "=core:tray:default"}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
        "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        "supports_multiple_windows", framework_version_command, "version"},
       {"version", "name", framework_version_command, "identifier", "bundle_type", "register_listener",
        "remove_listener", "supports_multiple_windows"}},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {"listen", "unlisten", "emit", "emit_to"}},
      {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"},
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
        "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"core:resources", {"close"}, {"close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
        "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_position", "webview_show", "webview_size"},
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"core:window",
       {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
        "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
        "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
        "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
        "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top",
        "set_background_color", "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
        "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
        "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
        "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
        "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
        "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
        "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
        "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"},
       {"is_permission_granted", "request_permission", "notify", "register_action_types", "register_listener",
        "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch", "list_channels",
        "delete_channel", "create_channel", "permission_state"}},
      {"opener", {"open_path", "open_url", "reveal_item_in_dir"}, {"open_url", "reveal_item_in_dir", "=allow-default-urls"}},
      {"updater", {"check", "download", "download_and_install", "install"},
       {"check", "download", "install", "download_and_install"}},
      {"window-state", {"filename", "restore_state", "save_window_state"},
       {"filename", "restore_state", "save_window_state"}},
  };
  return sources;
}

// Permission identifiers use hyphens where commands use underscores: "set_always_on_top" becomes
// "set-always-on-top". The command keys in the resolved table keep the underscores.
std::string kebab(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Every command gives two single-command permissions: "is_enabled" in autostart gives
// "allow-is-enabled", allowing "is_enabled", and "deny-is-enabled", denying it. A default member
// without "=" is a plain command name turned into its allow- identifier; with "=" the rest is kept
// verbatim, so "=core:path:default" stays a qualified reference that expand later splits.
PermissionCatalog build_catalogue() {
  PermissionCatalog catalog;
  for (const ManifestSource& source : catalogue_sources()) {
    PermissionManifest manifest;
    for (const std::string_view command : source.commands) {
      const std::string name = kebab(command);
      manifest.permissions["allow-" + name] = {"allow-" + name, {std::string(command)}, {}, {}};
      manifest.permissions["deny-" + name] = {"deny-" + name, {}, {std::string(command)}, {}};
    }
    // Named sets are never filled here; each manifest gets only this default set.
    PermissionSet defaults{"default", "", {}};
    for (const std::string_view member : source.default_members) {
      defaults.members.push_back(member.starts_with('=') ? std::string(member.substr(1)) : "allow-" + kebab(member));
    }
    manifest.default_set = std::move(defaults);
    // Only opener gets a scope permission, the one its default set names as "=allow-default-urls".
    // Each pattern is stored as a {"url": pattern} object because expand reads the "url" field.
    if (source.identifier == "opener") {
      std::vector<nlohmann::ordered_json> urls;
      for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.push_back({{"url", pattern}});
      manifest.permissions["allow-default-urls"] = {"allow-default-urls", {}, {}, std::move(urls)};
    }
    // emplace keeps the first manifest if an identifier repeated; the sources list each identifier
    // once.
    catalog.emplace(std::string(source.identifier), std::move(manifest));
  }
  return catalog;
}

// Splits "manifest:permission" at the last colon ("core:window:allow-show" -> "core:window").
std::pair<std::string_view, std::string_view> split_reference(std::string_view reference) {
  // The last colon, so only the final segment is the permission: "core:default" splits into "core"
  // and "default". Without a colon the manifest part is empty, and expand finds no such manifest.
  const auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {{}, reference};
  return {reference.substr(0, colon), reference.substr(colon + 1)};
}

// Adds to the table what one permission reference grants. "default" recurses over the manifest's
// default set: a member with a colon is resolved in the manifest it names, any other in this one.
// For example "core:default" reaches "core:window:default", whose member "allow-scale-factor"
// lands as allowed["plugin:window|scale_factor"]. The recursion ends because no default set in the
// catalogue leads back to one already being expanded.
void expand(const PermissionCatalog& catalog, std::string_view manifest_id, std::string_view permission,
            const std::vector<CommandGrant>& grants, CommandPermissionTable& table) {
  const auto manifest = catalog.find(std::string(manifest_id));
  CORVALIN_CHECK(manifest != catalog.end(), "capability names an unknown permission manifest");
  if (permission == "default") {
    CORVALIN_CHECK(manifest->second.default_set.has_value(), "permission manifest without a default set");
    for (const std::string& member : manifest->second.default_set->members) {
      if (member.find(':') != std::string::npos) {
        const auto [inner_manifest, inner_permission] = split_reference(member);
        expand(catalog, inner_manifest, inner_permission, grants, table);
      } else {
        expand(catalog, manifest_id, member, grants, table);
      }
    }
    return;
  }
  const auto definition = manifest->second.permissions.find(std::string(permission));
  CORVALIN_CHECK(definition != manifest->second.permissions.end(), "capability names an unknown permission");
  // Keys combine the part name with the command as sent: manifest "core:window" with command
  // "show" gives "plugin:window|show".
  const std::string prefix = "plugin:" + std::string(manifest_part_name(manifest_id)) + "|";
  // Assignment, not append: a command reached twice keeps one grant list, which within
  // resolve_capability is always the same list.
  for (const std::string& command : definition->second.allowed_commands) table.allowed[prefix + command] = grants;
  for (const std::string& command : definition->second.denied_commands) table.denied[prefix + command] = grants;
  // URL patterns are appended on each expansion and keyed by part name, so "opener:default" gives
  // global_scopes["opener"] the four default patterns; expanding the same permission again would
  // append them again.
  if (!definition->second.scope_allow.empty()) {
    UrlScope& scope = table.global_scopes[std::string(manifest_part_name(manifest_id))];
    for (const auto& value : definition->second.scope_allow) scope.allowed.push_back(value.at("url").get<std::string>());
  }
}

// A grant admits a call only if its origin condition holds and at least one window pattern matches
// the label; a grant with no patterns admits nothing.
bool grant_admits(const CommandGrant& grant, const CallSite& site) {
  if (grant.local_origin_only && !site.local_origin) return false;
  return std::any_of(grant.window_patterns.begin(), grant.window_patterns.end(),
                     [&](const std::string& pattern) { return glob_match(pattern, site.window_label); });
}

}  // namespace

// Built on the first call. C++ runs a function-local static's initialisation once even with
// concurrent callers, so later reads from any thread see the finished map.
const PermissionCatalog& permission_catalog() {
  static const PermissionCatalog catalog = build_catalogue();
  return catalog;
}

std::string_view manifest_part_name(std::string_view manifest) {
  // Only the "core:" prefix is removed; plug-in identifiers such as "window-state" pass through
  // unchanged.
  if (manifest.starts_with("core:")) manifest.remove_prefix(5);
  return manifest;
}

// Applies only to windows labelled exactly "settings", since the pattern has no wildcard. Besides
// the core defaults it adds show and hide, which core:window's default set leaves out.
const Capability& settings_capability() {
  static const Capability capability{
      {"settings"},
      {"core:default", "core:window:allow-show", "core:window:allow-hide", "autostart:default", "opener:default"}};
  return capability;
}

CommandPermissionTable resolve_capability(const PermissionCatalog& catalog, const Capability& capability) {
  // Every entry of the resulting table shares this one grant: local-origin pages only, in windows
  // whose label matches the capability's patterns.
  const std::vector<CommandGrant> grants{CommandGrant{true, capability.windows}};
  CommandPermissionTable table;
  for (const std::string& reference : capability.permissions) {
    const auto [manifest, permission] = split_reference(reference);
    // For "core:window:allow-show" this passes manifest "core:window" and permission "allow-show".
    expand(catalog, manifest, permission, grants, table);
  }
  return table;
}

std::optional<std::string> check_command(const CommandPermissionTable& table, std::string_view command_key,
                                         const CallSite& site) {
  const std::string key(command_key);
  // A deny entry refuses only when one of its grants admits this call site; a deny whose grants do
  // not match the caller has no effect.
  const auto denied = table.denied.find(key);
  const bool refused_by_deny = denied != table.denied.end() &&
                               std::any_of(denied->second.begin(), denied->second.end(),
                                           [&](const CommandGrant& grant) { return grant_admits(grant, site); });
  const auto allowed = table.allowed.find(key);
  const bool granted = allowed != table.allowed.end() &&
                       std::any_of(allowed->second.begin(), allowed->second.end(),
                                   [&](const CommandGrant& grant) { return grant_admits(grant, site); });
  // Deny wins over allow. A key in neither map is refused, as is one whose allow grants do not
  // admit the caller. For example "plugin:window|show" from window "settings" on a local page is
  // granted under settings_capability, while the same call from a remote page is refused.
  if (granted && !refused_by_deny) return std::nullopt;
  return "Command " + key + " not allowed by ACL";
}

std::optional<std::string> check_url_scope(const UrlScope& scope, std::string_view url) {
  const auto matches = [&](const std::vector<std::string>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& pattern) { return glob_match(pattern, url); });
  };
  if (matches(scope.allowed) && !matches(scope.denied)) return std::nullopt;
  return "Not allowed to open url " + std::string(url);
}

// Only '*' is special; it matches any run of characters, including none. Comparison is byte for
// byte and case-sensitive, and an empty pattern matches only empty text.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with one backtrack point: linear in practice, never recursive.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // Remember the star and the text position where it started; the star first tries to match
    // nothing.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace corvalin::shell

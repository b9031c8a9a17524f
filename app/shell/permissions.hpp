#pragma once

// What the page may call of the shell's own commands (window, event, opener, ...): the catalogue of
// permission definitions that each framework part and plug-in publishes, the settings window's
// capability, and the table resolved from them. The program's IPC commands are outside all of
// this. Immutable after construction; read from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvalin::shell {

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // permission identifiers, qualified or of the same manifest
};

struct PermissionDefinition {
  std::string identifier;  // "allow-..." or "deny-..."
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::vector<nlohmann::ordered_json> scope_allow;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, PermissionDefinition> permissions;  // by identifier
  std::map<std::string, PermissionSet> named_sets;
};

using PermissionCatalog = std::map<std::string, PermissionManifest>;  // by manifest identifier

// The catalogue of the framework's core parts and of the plug-ins that define permissions.
const PermissionCatalog& permission_catalog();

// The core part or plug-in name of a manifest ("core:window" -> "window", "opener" -> "opener").
std::string_view manifest_part_name(std::string_view manifest);

struct CommandGrant {
  bool local_origin_only = true;
  std::vector<std::string> window_patterns;
};

struct UrlScope {
  std::vector<std::string> allowed;  // "https://*": "*" stands for any text
  std::vector<std::string> denied;
};

struct CommandPermissionTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;  // "plugin:window|show" -> grants
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::string, UrlScope> global_scopes;              // plug-in name -> scope
};

struct Capability {
  std::vector<std::string> windows;      // label patterns
  std::vector<std::string> permissions;  // "core:default", "core:window:allow-show", ...
};

// The settings window's capability.
const Capability& settings_capability();

// Expands the capability's permission references against the catalogue.
CommandPermissionTable resolve_capability(const PermissionCatalog& catalog, const Capability& capability);

// Who is calling: the calling window's label and whether its page is one of the app's own.
struct CallSite {
  std::string window_label;
  bool local_origin = false;
};

// Whether the table lets this call site call `command_key`; the refusal is
// "Command {} not allowed by ACL" with the key's command name.
std::optional<std::string> check_command(const CommandPermissionTable& table, std::string_view command_key,
                                         const CallSite& site);

// Whether `url` matches one allowed pattern of the scope and no denied one; the refusal is
// "Not allowed to open url {}".
std::optional<std::string> check_url_scope(const UrlScope& scope, std::string_view url);

// A glob of "*" wildcards over the whole text.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace corvalin::shell

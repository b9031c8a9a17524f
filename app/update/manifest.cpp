/*
 * Reads the update host's HTTP status and JSON body into an optional newer release. read_manifest
 * parses the body with nlohmann::json, takes the version from "version" (or from "name" when
 * "version" is absent or null), and answers no release when that version is not above the running
 * one. Only after that does it pick the package entry and require its url and signature.
 * string_field treats an absent key and a JSON null alike as "not set"; a present field of another
 * type is an error, wrapped by deserialize_error.
 */
#include "app/update/manifest.hpp"

#include <nlohmann/json.hpp>

namespace corvalin::update {

namespace {

using Json = nlohmann::json;

// Every parse and type error starts with the same text, so callers and tests can match on its
// beginning.
std::string deserialize_error(std::string_view detail) {
  return "failed to deserialize update response: " + std::string(detail);
}

// A string field, or the error text of a present field of another type.
Result<std::optional<std::string>, std::string> string_field(const Json& object, const char* key) {
  const auto it = object.find(key);
  // A JSON null counts as missing, not as a wrong type.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return make_unexpected(deserialize_error("invalid type for `" + std::string(key) + "`, expected a string"));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<std::optional<Release>, std::string> read_manifest(long status, std::string_view body,
                                                          const shell::SemanticVersion& running,
                                                          const PlatformKeys& platform) {
  // 204 is tested before the 2xx range, so it means "no update" without parsing the empty body.
  if (status == 204) return std::optional<Release>();
  // Any other status outside 200–299 (a 404, for example) gives the fixed no_release_json_text,
  // whatever the body holds.
  if (status < 200 || status > 299) return make_unexpected(std::string(no_release_json_text));

  Json manifest;
  try {
    // parse throws on malformed text, and the exception's message becomes the detail after the
    // common prefix.
    manifest = Json::parse(body);
  } catch (const Json::exception& error) {
    return make_unexpected(deserialize_error(error.what()));
  }
  // Valid JSON that is not an object, such as an array or a number, is refused here, because every
  // field is looked up by key.
  if (!manifest.is_object()) return make_unexpected(deserialize_error("expected a JSON object"));

  auto version_text = string_field(manifest, "version");
  if (!version_text) return make_unexpected(version_text.error());
  if (!*version_text) {
    // "name" is tried only when "version" is absent or null; a non-string "version" has already
    // returned its type error.
    version_text = string_field(manifest, "name");
    if (!version_text) return make_unexpected(version_text.error());
  }
  if (!*version_text) return make_unexpected(deserialize_error("missing field `version`"));
  auto version = shell::parse_semantic_version(**version_text);
  if (!version) return make_unexpected(deserialize_error(version.error()));
  auto notes = string_field(manifest, "notes");
  if (!notes) return make_unexpected(notes.error());

  // The version is compared before the url, signature and platform are looked at. An older or
  // equal release is therefore "no update" even when it lacks those fields.
  if (*version <= running) return std::optional<Release>();

  // The package entry: this platform's in "platforms", else the manifest's own.
  const Json* entry = &manifest;
  if (const auto platforms = manifest.find("platforms"); platforms != manifest.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return make_unexpected(deserialize_error("invalid type for `platforms`, expected a map"));
    // The more specific key is tried first: with target "linux-x86_64" and kind "bundle",
    // "linux-x86_64-bundle" wins over "linux-x86_64".
    auto found = platforms->find(platform.target + "-" + platform.bundle_kind);
    if (found == platforms->end()) found = platforms->find(platform.target);
    // A matching key whose value is not an object is treated like no match.
    if (found == platforms->end() || !found->is_object())
      return make_unexpected("the platform `" + platform.target + "` was not found in the response `platforms` object");
    entry = &*found;
  }
  // When "platforms" is present, url and signature come only from the chosen entry, and top-level
  // ones are ignored. Without it they come from the manifest object itself.
  auto url = string_field(*entry, "url");
  if (!url) return make_unexpected(url.error());
  if (!*url) return make_unexpected(std::string("the `url` field was not set on the updater response"));
  auto signature = string_field(*entry, "signature");
  if (!signature) return make_unexpected(signature.error());
  if (!*signature) return make_unexpected(std::string("the `signature` field was not set on the updater response"));

  return std::optional<Release>(Release{std::move(*version), std::move(*notes), std::move(**url), std::move(**signature)});
}

}  // namespace corvalin::update

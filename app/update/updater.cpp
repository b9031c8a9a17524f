/*
 * Turns the updater settings into a working updater and runs its two steps. accept_update_settings
 * applies the build's rules to the addresses and the key, and build_updater then creates a
 * NetworkUpdater with two HTTP clients: one with the web API's limits for the manifest and one
 * with the environment's download limits. check tries each endpoint in order until one answers and
 * reads the manifest from it. download_and_install checks the package address, finds the installed
 * bundle, downloads the package and verifies the signature over the received bytes, and only then
 * extracts and installs on a blocking thread.
 */
#include "app/update/updater.hpp"

#include <cstdlib>

#include "app/web_url.hpp"
#include "support/runtime.hpp"

namespace corvalin::update {

namespace {

// This machine by name or address, as for the web API ("127.evil.example" is no loopback).
bool loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

// The reason phrase after a status code, for the download's failure text.
std::string_view reason_phrase(long status) {
  // Only these codes have a phrase; any other, such as 418, reads "<unknown status code>".
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

// shared_from_this requires every instance to be owned by a shared_ptr, as build_updater makes it.
class NetworkUpdater final : public Updater, public std::enable_shared_from_this<NetworkUpdater> {
 public:
  NetworkUpdater(AcceptedUpdateSettings settings, UpdaterEnvironment environment,
                 std::shared_ptr<const desktop::HttpClient> manifest_http, std::shared_ptr<const desktop::HttpClient> http)
      : settings_(std::move(settings)),
        environment_(std::move(environment)),
        manifest_http_(std::move(manifest_http)),
        http_(std::move(http)) {}

  // The coroutines are static and take a shared_ptr to this object, so the coroutine frame keeps
  // the updater alive across each co_await even if the caller drops its reference.
  support::Task<Result<std::optional<Release>, std::string>> check() override {
    return check_with(shared_from_this());
  }
  support::Task<Result<void, std::string>> download_and_install(Release release) override {
    return install_with(shared_from_this(), std::move(release));
  }

 private:
  static support::Task<Result<std::optional<Release>, std::string>> check_with(std::shared_ptr<NetworkUpdater> self) {
    // The first address that answers decides; a connection failure tries the next one.
    std::string failure(no_release_json_text);
    // A failed connection records its text and moves on to the next endpoint. An endpoint that
    // answers with any status ends the loop through read_manifest, so its errors are not retried
    // elsewhere. When every endpoint fails, the last failure's text is returned; with two
    // unreachable endpoints, that is the second one's.
    for (const auto& endpoint : self->settings_.endpoints) {
      desktop::HttpRequest request{.url = endpoint, .headers = {{"accept", "application/json"}}};
      auto sending = self->manifest_http_->send(std::move(request));
      auto answer = co_await std::move(sending);
      if (!answer) {
        failure = answer.error().text;
        continue;
      }
      co_return read_manifest(answer->status, answer->body, self->environment_.running, self->environment_.platform);
    }
    co_return make_unexpected(std::move(failure));
  }

  static support::Task<Result<void, std::string>> install_with(std::shared_ptr<NetworkUpdater> self, Release release) {
    // Checked again here because the release's URL comes from the manifest, not from the accepted
    // settings; even in a debug build, http is allowed only to loopback.
    if (!allowed_update_address(release.url, self->environment_.debug_build))
      co_return make_unexpected(std::string("the update package's address must use https"));
    // The bundle is looked up before downloading, so a missing bundle fails without any network
    // traffic.
    auto bundle = self->environment_.installed_bundle();
    if (!bundle) co_return make_unexpected(bundle.error());

    desktop::HttpRequest request{.url = release.url, .headers = {{"accept", "application/octet-stream"}}};
    auto sending = self->http_->send(std::move(request));
    auto answer = co_await std::move(sending);
    if (!answer) {
      // A body over max_body_bytes is reported either as an error of kind BodyTooLarge or as a
      // flag on the answer. Both give the same text, e.g. "larger than 64 bytes" for a 64-byte
      // limit.
      if (answer.error().kind == desktop::HttpError::Kind::BodyTooLarge)
        co_return make_unexpected("the update package is larger than " +
                                  std::to_string(self->environment_.http.max_body_bytes) + " bytes");
      co_return make_unexpected(answer.error().text);
    }
    if (answer->body_too_large)
      co_return make_unexpected("the update package is larger than " +
                                std::to_string(self->environment_.http.max_body_bytes) + " bytes");
    // Any status outside 200 to 299, redirects included, fails with the code and its phrase, e.g.
    // 404 gives "Download request failed with status: 404 Not Found".
    if (answer->status < 200 || answer->status > 299)
      co_return make_unexpected("Download request failed with status: " + std::to_string(answer->status) + " " +
                                std::string(reason_phrase(answer->status)));

    // The signature first, over exactly these bytes; the archive is read only after.
    auto package = std::make_shared<std::string>(std::move(answer->body));
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(package->data()), package->size());
    // verify_signature sees the same buffer that the job later extracts, so the installed bytes
    // are exactly the verified ones.
    if (auto verified = verify_signature(self->settings_.key, release.signature, bytes); !verified)
      co_return make_unexpected(verified.error());

    // The job copies the shared_ptr rather than the package, and keeps self so environment_ stays
    // valid on the blocking thread.
    auto job = [self, package, bundle = *bundle, version = release.version] {
      const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(package->data()), package->size());
      return install_package(bundle, data, version, self->environment_.running, self->environment_.extract);
    };
    auto installing = support::spawn_blocking(std::move(job));
    auto installed = co_await std::move(installing);
    // A failure of the blocking job carries its text in reason.
    if (!installed) co_return make_unexpected(installed.error().reason);
    co_return std::move(*installed);
  }

  // All four members are set once in the constructor and never changed.
  const AcceptedUpdateSettings settings_;
  const UpdaterEnvironment environment_;
  const std::shared_ptr<const desktop::HttpClient> manifest_http_;  // the web API's limits
  const std::shared_ptr<const desktop::HttpClient> http_;           // the package's (long, stall-aware)
};

}  // namespace

UpdaterSettings updater_settings(const shell::ApplicationContext& context) {
  UpdaterSettings settings;
  // Missing settings, or settings that are not an object, leave both fields empty.
  if (const auto* plugin = context.config.plugin_settings("updater"); plugin && plugin->is_object()) {
    if (const auto endpoints = plugin->find("endpoints"); endpoints != plugin->end() && endpoints->is_array()) {
      for (const auto& endpoint : *endpoints)
        if (endpoint.is_string()) settings.endpoints.push_back(endpoint.get<std::string>());
    }
    if (const auto key = plugin->find("pubkey"); key != plugin->end() && key->is_string())
      settings.pubkey = key->get<std::string>();
  }
  return settings;
}

bool debug_build() {
#ifdef CORVALIN_TEST_DOOR
  return true;
#else
  return false;
#endif
}

UpdateOverrides update_overrides_from_environment() {
  const auto variable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // An unset variable and an empty one both become nullopt.
    return value && *value ? std::optional<std::string>(value) : std::nullopt;
  };
  return {.manifest_url = variable("CORVALIN_UPDATE_MANIFEST_URL"), .pubkey = variable("CORVALIN_UPDATE_PUBKEY")};
}

Result<AcceptedUpdateSettings, std::string> accept_update_settings(UpdaterSettings built_in,
                                                                   const UpdateOverrides& overrides, bool debug_build) {
  // In a debug build, the manifest variable replaces the whole endpoint list with its one address;
  // a release build never reads the overrides.
  if (debug_build && overrides.manifest_url) built_in.endpoints = {*overrides.manifest_url};
  if (debug_build && overrides.pubkey) built_in.pubkey = *overrides.pubkey;
  if (built_in.endpoints.empty()) return make_unexpected(std::string(no_endpoints_text));
  // A single disallowed endpoint refuses the whole list.
  for (const auto& endpoint : built_in.endpoints)
    if (!allowed_update_address(endpoint, debug_build)) return make_unexpected(std::string(insecure_endpoint_text));
  auto key = parse_public_key(built_in.pubkey);
  if (!key) return make_unexpected(key.error());
  // Only release builds refuse the tests' key id, and the refusal text names the id through
  // key_id_text.
  if (!debug_build && key->key_id == test_key_id)
    return make_unexpected("the update key " + key_id_text(key->key_id) + " is the tests' key, which release builds refuse");
  return AcceptedUpdateSettings{std::move(built_in.endpoints), *key};
}

bool allowed_update_address(std::string_view url, bool debug_build) {
  const auto parsed = desktop::parse_http_url(url);
  if (!parsed) return false;
  if (parsed->scheme == "https") return true;
  return debug_build && parsed->scheme == "http" && loopback_host(parsed->host);
}

Result<std::shared_ptr<Updater>, std::string> build_updater(const UpdaterSettings& settings,
                                                            UpdaterEnvironment environment) {
  // Settings are validated before any HTTP client is created, so refused settings report their own
  // text.
  auto accepted = accept_update_settings(settings, environment.overrides, environment.debug_build);
  if (!accepted) return make_unexpected(std::move(accepted.error()));
  // The manifest always uses the web API's limits; environment.http applies only to the package
  // download.
  auto manifest_http = desktop::HttpClient::create(desktop::web_api_http_settings);
  if (!manifest_http) return make_unexpected(manifest_http.error());
  auto http = desktop::HttpClient::create(environment.http);
  if (!http) return make_unexpected(http.error());
  return std::shared_ptr<Updater>(std::make_shared<NetworkUpdater>(std::move(*accepted), std::move(environment),
                                                                   std::move(*manifest_http), std::move(*http)));
}

}  // namespace corvalin::update

#pragma once

// What the account code is given beside AppState: the credential store, the URL opener that
// hands the sign-in address to the browser, the providers' sign-in hosts, the clock and time
// constants, and what the telemetry context reads of the system. Registered as managed state;
// tests give their own store, opener, clock and shorter times.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/account/credential_store.hpp"
#include "app/endpoints.hpp"
#include "app/shell/url_opener.hpp"
#include "app/telemetry/telemetry_context.hpp"

namespace corvalin::account {

// The service of the saved session's item (its account is the web API base).
inline constexpr std::string_view credential_service = "Corvalin";

struct SignInHosts {
  std::string google;  // compared with the sign-in address's parsed, lower-case host
  std::string apple;
  const std::string& of(Provider provider) const { return provider == Provider::Google ? google : apple; }
};

// The build's sign-in hosts.
inline SignInHosts build_sign_in_hosts() {
  return {std::string(desktop::google_sign_in_host), std::string(desktop::apple_sign_in_host)};
}

struct AccountEnvironment {
  std::shared_ptr<CredentialStore> store;
  std::shared_ptr<shell::UrlOpener> opener;
  SignInHosts hosts = build_sign_in_hosts();
  std::string app_version;  // the running version, for the telemetry context
  telemetry::SystemFacts facts = telemetry::system_facts();
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::steady_clock::duration login_lifetime = std::chrono::seconds(600);  // a sign-in waits this long
  std::chrono::steady_clock::duration account_check_period = std::chrono::seconds(60);
};

}  // namespace corvalin::account

#pragma once

// What the core keeps of the signed-in account: the name and provider shown in the settings
// window. The desktop's account code fills it from its own user record.

#include <string>
#include <string_view>

namespace corvalin::server {

// The sign-in provider, written "google" and "apple".
enum class Provider { Google, Apple };

std::string_view provider_name(Provider provider);

struct AccountSummary {
  std::string display_name;
  Provider provider = Provider::Google;

  bool operator==(const AccountSummary&) const = default;
};

}  // namespace corvalin::server

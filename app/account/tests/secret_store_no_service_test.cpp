// Without a secret service on the session bus every operation of the store fails: nothing is
// kept anywhere else. (Its own program: libsecret keeps the first bus it reached.)

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/account/credential_store.hpp"
#include "app/account/tests/private_keyring.hpp"

namespace corvalin::account {
namespace {

TEST(SecretStoreWithoutServiceTest, EveryOperationFails) {
  char pattern[] = "/tmp/corvalin-nobus-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path home = pattern;
  ::setenv("HOME", pattern, 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
  auto entry = system_credential_store()->open("Corvalin", "https://nobody.example");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->write("x"), make_unexpected(StoreFailure::Failed));
  EXPECT_EQ(entry->read(), make_unexpected(StoreFailure::Failed));
  EXPECT_EQ(entry->remove(), make_unexpected(StoreFailure::Failed));
  // Nothing was written into the home either.
  EXPECT_TRUE(std::filesystem::is_empty(home));
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace corvalin::account

// The Secret Service store against a real gnome-keyring on a private bus.

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/account/credential_store.hpp"
#include "app/account/tests/private_keyring.hpp"

namespace corvalin::account {
namespace {

class SecretStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keyring_ = new testing::PrivateKeyring();
    // libsecret finds the bus through the environment; this process uses the private one only.
    for (const auto& [name, value] : keyring_->env()) ::setenv(name.c_str(), value.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete keyring_;
    keyring_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(keyring_->ready()) << "no private gnome-keyring"; }

  static testing::PrivateKeyring* keyring_;
  std::shared_ptr<CredentialStore> store_ = system_credential_store();
};

testing::PrivateKeyring* SecretStoreTest::keyring_ = nullptr;

TEST_F(SecretStoreTest, AnItemIsWrittenReplacedFoundByItsServiceAndAccountAndRemoved) {
  const std::string base = "http://127.0.0.1:8787";
  auto entry = store_->open("Corvalin", base);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->read(), make_unexpected(StoreFailure::NoEntry));
  EXPECT_EQ(entry->remove(), make_unexpected(StoreFailure::NoEntry));

  ASSERT_TRUE(entry->write(R"({"accessToken":"a","refreshToken":"r"})"));
  ASSERT_TRUE(store_->open("Corvalin", base)->write(R"({"accessToken":"a2","refreshToken":"r2"})"));
  EXPECT_EQ(entry->read(), std::string(R"({"accessToken":"a2","refreshToken":"r2"})"));
  EXPECT_EQ(keyring_->lookup("Corvalin", base), std::string(R"({"accessToken":"a2","refreshToken":"r2"})"));

  // Another web API base has an item of its own.
  ASSERT_TRUE(store_->open("Corvalin", "https://api.example")->write("other"));
  EXPECT_EQ(store_->open("Corvalin", "https://api.example")->read(), std::string("other"));

  ASSERT_TRUE(entry->remove());
  EXPECT_EQ(keyring_->lookup("Corvalin", base), std::nullopt);
  EXPECT_EQ(keyring_->lookup("Corvalin", "https://api.example"), std::string("other"));
  EXPECT_EQ(store_->open("", base), nullptr);
}

TEST_F(SecretStoreTest, AnItemWrittenByAnotherProgramIsRead) {
  ASSERT_TRUE(keyring_->store("Corvalin", "https://other.example", "ümlaut"));
  EXPECT_EQ(store_->open("Corvalin", "https://other.example")->read(), std::string("ümlaut"));
}

// Last in this file: the keyring stays locked for the rest of the process.
TEST_F(SecretStoreTest, ALockedKeyringFailsInsteadOfLookingEmpty) {
  const std::string base = "https://locked.example";
  ASSERT_TRUE(store_->open("Corvalin", base)->write("value"));
  ASSERT_TRUE(keyring_->lock());
  auto entry = store_->open("Corvalin", base);
  EXPECT_EQ(entry->read(), make_unexpected(StoreFailure::Failed));
  EXPECT_EQ(entry->remove(), make_unexpected(StoreFailure::Failed));
  EXPECT_EQ(entry->write("other"), make_unexpected(StoreFailure::Failed));
  // Where there is no item, locked or not, there is still none.
  auto none = store_->open("Corvalin", "https://none.example");
  EXPECT_EQ(none->read(), make_unexpected(StoreFailure::NoEntry));
  EXPECT_EQ(none->remove(), make_unexpected(StoreFailure::NoEntry));
}

}  // namespace
}  // namespace corvalin::account

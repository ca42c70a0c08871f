// The key store where no usable Secret Service exists. Its own executable:
// libsecret and GDBus bind a process to the first session bus they reach, and
// these cases need a process that has reached none yet.

#include <gtest/gtest.h>

#include <cstdlib>

#include "KeyringSession.h"
#include "Platform/SecretService/SecretServiceKeychainStore.h"
#include "QuendrixCore/Rephrase/KeychainAPIKeyStore.h"

namespace quendrix {
namespace {

// Both cases in one test, in this order: first no bus at all, then a bus
// whose keyring daemon was never unlocked, so no keyring exists.
TEST(SecretServiceFailures, NoBusAndNoUsableKeyringAreErrors) {
  SecretServiceKeychainStore keychain(llmKeychainService(), apiKeyItemLabel);
  KeychainAPIKeyStore keys(keychain);

  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  {
    auto read = keys.read(LLMProviderID::groq);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, KeychainError::Kind::unavailable) << read.error().message;
    auto write = keys.write("gsk", LLMProviderID::groq);
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().kind, KeychainError::Kind::unavailable);
    EXPECT_FALSE(keys.remove(LLMProviderID::groq));
  }

  testing::KeyringSession session(std::nullopt);
  ASSERT_TRUE(session.ok()) << session.failure();
  session.exportToThisProcess();
  {
    auto read = keys.read(LLMProviderID::groq);
    ASSERT_FALSE(read) << "a missing keyring read as " << (read && *read ? **read : "no key");
    EXPECT_EQ(read.error().kind, KeychainError::Kind::locked) << read.error().message;
    auto write = keys.write("gsk", LLMProviderID::groq);
    ASSERT_FALSE(write);
    EXPECT_FALSE(keys.remove(LLMProviderID::groq));
  }
}

}  // namespace
}  // namespace quendrix

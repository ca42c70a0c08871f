// The key store over a keyring daemon that stops answering: gnome-keyring on
// a private session bus, frozen with SIGSTOP while it owns its bus name, so
// every call waits for an answer that never comes. Its own executable:
// libsecret and GDBus bind a process to the first session bus they reach.

#include <gtest/gtest.h>

#include <atomic>

#include "KeyringSession.h"
#include "Platform/SecretService/SecretServiceKeychainStore.h"
#include "ManualExecutor.h"
#include "QuendrixCore/Rephrase/APIKeyStoreQueue.h"
#include "QuendrixCore/Rephrase/KeychainAPIKeyStore.h"

namespace quendrix {
namespace {

// Counts the calls that reach the store (on the key queue's thread).
class CountingKeyStore final : public APIKeyStoring {
 public:
  explicit CountingKeyStore(APIKeyStoring& store) : store_(store) {}
  Expected<std::optional<std::string>, KeychainError> read(LLMProviderID provider) override {
    ++calls;
    return store_.read(provider);
  }
  Expected<void, KeychainError> write(const std::string& key, LLMProviderID provider) override {
    ++calls;
    return store_.write(key, provider);
  }
  Expected<void, KeychainError> remove(LLMProviderID provider) override {
    ++calls;
    return store_.remove(provider);
  }
  std::atomic<int> calls{0};

 private:
  APIKeyStoring& store_;
};

TEST(SecretServiceHungKeyring, EveryCallEndsAsNotAnsweringAndTheStoreRecoversWhenTheDaemonDoes) {
  testing::KeyringSession session(std::string("test-password"));
  ASSERT_TRUE(session.ok()) << session.failure();
  session.exportToThisProcess();
  SecretServiceKeychainStore keychain(llmKeychainService(), apiKeyItemLabel, std::chrono::seconds(1));
  KeychainAPIKeyStore keys(keychain);
  ASSERT_TRUE(keys.write("gsk-before", LLMProviderID::groq));

  session.freeze();
  auto read = keys.read(LLMProviderID::groq);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, KeychainError::Kind::notAnswering) << read.error().message;
  // Given up on at the store's own limit, not at the bus's default of 25 s.
  EXPECT_EQ(read.error().message, "the keyring did not answer within 1 s");
  auto write = keys.write("gsk-during", LLMProviderID::groq);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, KeychainError::Kind::notAnswering) << write.error().message;
  auto removed = keys.remove(LLMProviderID::groq);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, KeychainError::Kind::notAnswering) << removed.error().message;

  // The program reaches the store only through its queue: the call returns
  // at once, and the answer comes later to the main thread. Calls made while
  // the keyring keeps one waiting are answered with it, without waiting out
  // the time limit again each.
  {
    testing::ManualExecutor main;
    CountingKeyStore counted(keys);
    APIKeyStoreQueue queue(main, counted);
    std::optional<APIKeyStoreQueue::ReadResult> answer;
    std::optional<APIKeyStoreQueue::WriteResult> written;
    std::optional<APIKeyStoreQueue::WriteResult> removed;
    queue.read(LLMProviderID::groq, [&](APIKeyStoreQueue::ReadResult r) { answer = std::move(r); });
    queue.write("gsk-queued", LLMProviderID::groq, [&](APIKeyStoreQueue::WriteResult r) { written = std::move(r); });
    queue.remove(LLMProviderID::openai, [&](APIKeyStoreQueue::WriteResult r) { removed = std::move(r); });
    EXPECT_FALSE(answer);
    ASSERT_TRUE(main.runUntil([&] { return answer && written && removed; }));
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().kind, KeychainError::Kind::notAnswering);
    ASSERT_FALSE(*written);
    EXPECT_EQ(written->error().kind, KeychainError::Kind::notAnswering);
    ASSERT_FALSE(*removed);
    EXPECT_EQ(removed->error().kind, KeychainError::Kind::notAnswering);
    EXPECT_EQ(counted.calls, 1);
  }

  // Calls given up on leave nothing behind that breaks the next ones.
  session.thaw();
  auto after = keys.read(LLMProviderID::groq);
  EXPECT_TRUE(after) << after.error().message;
}

}  // namespace
}  // namespace quendrix

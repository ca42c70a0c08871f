// Provider identifiers, provider errors and their user texts, the rephrase
// settings, and the API-key store over a keychain.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "QuendrixCore/Keychain/InMemoryKeychainStore.h"
#include "QuendrixCore/Rephrase/InMemoryAPIKeyStore.h"
#include "QuendrixCore/Rephrase/KeychainAPIKeyStore.h"
#include "QuendrixCore/Rephrase/LLMByteStream.h"
#include "QuendrixCore/Rephrase/LLMProviderError.h"
#include "QuendrixCore/Rephrase/LLMProviderID.h"
#include "QuendrixCore/Rephrase/RephraseRequest.h"
#include "QuendrixCore/Rephrase/RephraseSettings.h"

namespace quendrix {
namespace {

TEST(LLMProviderID, RawValuesAccountsAndLabels) {
  EXPECT_EQ(llmProviderIDFromRawValue("groq"), LLMProviderID::groq);
  EXPECT_EQ(llmProviderIDFromRawValue("Groq"), std::nullopt);
  EXPECT_EQ(llmProviderIDFromRawValue(""), std::nullopt);
  EXPECT_EQ(keychainAccount(LLMProviderID::anthropic), "org.quendrix.Quendrix.llm.anthropic.api_key");
  EXPECT_EQ(llmKeychainService(), "org.quendrix.Quendrix.llm");
  EXPECT_EQ(apiKeyItemLabel(keychainAccount(LLMProviderID::groq)), "Quendrix API key (Groq)");
  EXPECT_EQ(apiKeyItemLabel("someone.else"), "Quendrix API key");
  for (LLMProviderID id : kAllLLMProviderIDs) {
    EXPECT_EQ(nlohmann::json(id).get<LLMProviderID>(), id);
    EXPECT_EQ(RephraseSettings{}.model(id), defaultModel(id));
  }
}

TEST(LLMProviderError, UserTextsAndEquality) {
  struct Case {
    LLMProviderError error;
    const char* text;
  } cases[] = {
      {LLMProviderError::network("a"), "Couldn't reach your rephrase provider. Check your connection and try again."},
      {LLMProviderError::network("b"), "Couldn't reach your rephrase provider. Check your connection and try again."},
      {LLMProviderError::decoding("x"), "Your provider returned a response Quendrix couldn't read."},
      {LLMProviderError::server(500, ""), "Rephrase failed. Try again."},
      {LLMProviderError::server(500, "Model overloaded"), "Model overloaded"},
      {LLMProviderError::server(500, " "), " "},
      {LLMProviderError::missingAPIKey(), "Add an API key for your provider in Settings \u2192 Rephrase."},
      {LLMProviderError::invalidAPIKey(), "That API key didn't work. Double-check it in Settings \u2192 Rephrase."},
      {LLMProviderError::rateLimited(), "Your provider is rate-limiting us \u2014 try again in a moment."},
      {LLMProviderError::cancelled(), "Rephrase cancelled."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.userFacingMessage(), c.text);

  EXPECT_NE(LLMProviderError::missingAPIKey(), LLMProviderError::invalidAPIKey());
  EXPECT_NE(LLMProviderError::server(500, "m"), LLMProviderError::server(502, "m"));
  EXPECT_EQ(LLMProviderError::server(500, "m"), LLMProviderError::server(500, "m"));
  EXPECT_NE(LLMProviderError::network("a"), LLMProviderError::network("b"));
}

TEST(RephraseRequest, AbsentAndEmptyOverridesDiffer) {
  EXPECT_NE((RephraseRequest{"t", "p", std::string()}), (RephraseRequest{"t", "p", std::nullopt}));
  EXPECT_EQ((RephraseRequest{"t", "p", std::nullopt}), (RephraseRequest{"t", "p", std::nullopt}));
}

TEST(LLMByteStream, InMemoryBodyYieldsItsBytesThenTheEnd) {
  auto stream = LLMByteStream::bytes("abc");
  auto first = stream.next({});
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "abc");
  auto end = stream.next({});
  EXPECT_TRUE(end && !*end);
}

TEST(RephraseSettings, ModelForProviderAndJSON) {
  RephraseSettings settings;
  EXPECT_EQ(settings.defaultPrompt.size(), 208u);
  settings.groqModel = "";
  EXPECT_EQ(settings.model(LLMProviderID::groq), "llama-3.3-70b-versatile");
  settings.groqModel = " ";
  EXPECT_EQ(settings.model(LLMProviderID::groq), " ");

  settings.provider = LLMProviderID::anthropic;
  settings.anthropicModel = "claude-x";
  nlohmann::json json = settings;
  EXPECT_EQ(json.dump(), R"({"anthropicModel":"claude-x","defaultPrompt":)" +
                             nlohmann::json(settings.defaultPrompt).dump() +
                             R"(,"groqModel":" ","openAIModel":"gpt-4o-mini","provider":"anthropic"})");
  auto back = RephraseSettings::fromJSON(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, settings);

  struct Case {
    const char* name;
    const char* json;
    bool decodes;
    const char* anthropicModel;
  } cases[] = {
      {"no anthropicModel", R"({"provider":"openai","defaultPrompt":"p","openAIModel":"o","groqModel":"g"})", true,
       "claude-sonnet-4-20250514"},
      {"null anthropicModel",
       R"({"provider":"openai","defaultPrompt":"p","openAIModel":"o","groqModel":"g","anthropicModel":null})", true,
       "claude-sonnet-4-20250514"},
      {"no groqModel", R"({"provider":"openai","defaultPrompt":"p","openAIModel":"o"})", false, ""},
      {"unknown provider", R"({"provider":"OpenAI","defaultPrompt":"p","openAIModel":"o","groqModel":"g"})", false, ""},
  };
  for (const auto& c : cases) {
    auto decoded = RephraseSettings::fromJSON(nlohmann::json::parse(c.json));
    ASSERT_EQ(decoded.has_value(), c.decodes) << c.name;
    if (decoded) {
      EXPECT_EQ(decoded->anthropicModel, c.anthropicModel) << c.name;
    }
  }
}

SecretBytes bytesOf(std::string_view s) { return SecretBytes(s.begin(), s.end()); }

TEST(KeychainAPIKeyStore, TrimsOnWriteAndReadsOnlyUsableText) {
  InMemoryKeychainStore keychain;
  KeychainAPIKeyStore store(keychain);
  const std::string& account = keychainAccount(LLMProviderID::openai);

  ASSERT_TRUE(store.write("  sk-abc\n", LLMProviderID::openai));
  EXPECT_EQ(keychain.storage().at(account), bytesOf("sk-abc"));
  EXPECT_EQ(*store.read(LLMProviderID::openai), std::optional<std::string>("sk-abc"));
  EXPECT_EQ(*store.read(LLMProviderID::groq), std::nullopt);

  // A blank key removes the stored one.
  ASSERT_TRUE(store.write(" \n\t", LLMProviderID::openai));
  EXPECT_EQ(keychain.storage().count(account), 0u);
  EXPECT_EQ(*store.read(LLMProviderID::openai), std::nullopt);
  EXPECT_TRUE(store.remove(LLMProviderID::openai));
  EXPECT_TRUE(store.remove(LLMProviderID::openai));

  // Stored bytes that are not UTF-8, or blank, read as no key and stay.
  ASSERT_TRUE(keychain.write(bytesOf("sk-\xFF"), account));
  EXPECT_EQ(*store.read(LLMProviderID::openai), std::nullopt);
  ASSERT_TRUE(keychain.write(bytesOf("  \n"), account));
  EXPECT_EQ(*store.read(LLMProviderID::openai), std::nullopt);
  EXPECT_EQ(keychain.storage().count(account), 1u);
}

// A keychain whose every call fails: the failure must reach the caller.
class FailingKeychain final : public KeychainStoring {
 public:
  KeychainError error{KeychainError::Kind::locked, 0, "locked"};
  Expected<std::optional<SecretBytes>, KeychainError> read(const std::string&) override { return unexpected(error); }
  Expected<void, KeychainError> write(const SecretBytes&, const std::string&) override { return unexpected(error); }
  Expected<void, KeychainError> remove(const std::string&) override { return unexpected(error); }
};

TEST(KeychainAPIKeyStore, PassesKeychainFailuresOn) {
  FailingKeychain keychain;
  KeychainAPIKeyStore store(keychain);
  auto read = store.read(LLMProviderID::groq);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), keychain.error);
  EXPECT_FALSE(store.write("sk", LLMProviderID::groq));
  EXPECT_FALSE(store.write("  ", LLMProviderID::groq));
  EXPECT_FALSE(store.remove(LLMProviderID::groq));
}

TEST(InMemoryAPIKeyStore, KeepsKeysExactlyAsGiven) {
  InMemoryAPIKeyStore store;
  ASSERT_TRUE(store.write(" sk \n", LLMProviderID::anthropic));
  EXPECT_EQ(*store.read(LLMProviderID::anthropic), std::optional<std::string>(" sk \n"));
  ASSERT_TRUE(store.write("", LLMProviderID::anthropic));
  EXPECT_EQ(*store.read(LLMProviderID::anthropic), std::optional<std::string>(""));
  ASSERT_TRUE(store.remove(LLMProviderID::anthropic));
  EXPECT_EQ(*store.read(LLMProviderID::anthropic), std::nullopt);
}

}  // namespace
}  // namespace quendrix

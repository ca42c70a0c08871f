// The key store over a real Secret Service: gnome-keyring on a private
// session bus, unlocked without a prompt. One bus serves the whole
// executable (libsecret and GDBus keep one session connection per process);
// the tests run in declaration order and the last one locks the keyring.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <memory>

#include "KeyringSession.h"
#include "Platform/SecretService/SecretServiceKeychainStore.h"
#include "QuendrixCore/Rephrase/KeychainAPIKeyStore.h"

namespace quendrix {
namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::KeyringEnvironment);

SecretBytes bytesOf(std::string_view s) { return SecretBytes(s.begin(), s.end()); }

// The items stored under our attributes, seen through libsecret directly.
struct StoredItem {
  std::string label;
  std::string secret;
};
std::vector<StoredItem> itemsFor(const std::string& service, const std::string& account) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GError* error = nullptr;
  GList* found = secret_service_search_sync(
      nullptr, nullptr, attributes, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &error);
  g_hash_table_unref(attributes);
  std::vector<StoredItem> out;
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  for (GList* l = found; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    StoredItem stored;
    gchar* label = secret_item_get_label(item);
    stored.label = label ? label : "";
    g_free(label);
    if (SecretValue* value = secret_item_get_secret(item)) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      stored.secret.assign(bytes, length);
      secret_value_unref(value);
    }
    out.push_back(stored);
  }
  g_list_free_full(found, g_object_unref);
  return out;
}

class SecretServiceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* session = testing::KeyringEnvironment::current();
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->ok()) << session->failure();
  }
  SecretServiceKeychainStore keychain_{llmKeychainService(), apiKeyItemLabel};
  KeychainAPIKeyStore keys_{keychain_};
};

TEST_F(SecretServiceStore, WritesReplacesReadsAndRemovesKeys) {
  const std::string& account = keychainAccount(LLMProviderID::groq);

  auto missing = keys_.read(LLMProviderID::groq);
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(*missing, std::nullopt);

  ASSERT_TRUE(keys_.write("gsk-first", LLMProviderID::groq));
  // Surrounding white space and line breaks never reach the keyring.
  auto written = keys_.write("  gsk-second\n", LLMProviderID::groq);
  ASSERT_TRUE(written) << written.error().message;
  auto items = itemsFor(llmKeychainService(), account);
  ASSERT_EQ(items.size(), 1u) << "a second write must replace the item, not add one";
  EXPECT_EQ(items[0].secret, "gsk-second");
  EXPECT_EQ(items[0].label, "Quendrix API key (Groq)");
  EXPECT_EQ(*keys_.read(LLMProviderID::groq), std::optional<std::string>("gsk-second"));
  // Another provider's account is a different item.
  EXPECT_EQ(*keys_.read(LLMProviderID::openai), std::nullopt);

  ASSERT_TRUE(keys_.remove(LLMProviderID::groq));
  EXPECT_TRUE(itemsFor(llmKeychainService(), account).empty());
  EXPECT_EQ(*keys_.read(LLMProviderID::groq), std::nullopt);
  auto again = keys_.remove(LLMProviderID::groq);
  EXPECT_TRUE(again) << again.error().message;
}

TEST_F(SecretServiceStore, ABlankKeyRemovesTheStoredOne) {
  ASSERT_TRUE(keys_.write("sk-ant", LLMProviderID::anthropic));
  ASSERT_TRUE(keys_.write(" \n\t ", LLMProviderID::anthropic));
  EXPECT_TRUE(itemsFor(llmKeychainService(), keychainAccount(LLMProviderID::anthropic)).empty());
  auto read = keys_.read(LLMProviderID::anthropic);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::nullopt);
}

TEST_F(SecretServiceStore, KeepsBytesExactlyAndReadsNonUtf8AsNoKey) {
  const std::string& account = keychainAccount(LLMProviderID::openai);
  const SecretBytes raw = bytesOf(std::string("sk-\xFF\xFE\0x", 7));
  ASSERT_TRUE(keychain_.write(raw, account));
  auto bytes = keychain_.read(account);
  ASSERT_TRUE(bytes && *bytes);
  EXPECT_EQ(**bytes, raw);
  auto key = keys_.read(LLMProviderID::openai);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(*key, std::nullopt);
  // Left as it is, not repaired or removed.
  EXPECT_EQ(itemsFor(llmKeychainService(), account).size(), 1u);
  ASSERT_TRUE(keys_.remove(LLMProviderID::openai));
}

TEST_F(SecretServiceStore, ALockedKeyringIsAnErrorNotAMissingKey) {
  ASSERT_TRUE(keys_.write("gsk-kept", LLMProviderID::groq));

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  SecretCollection* keyring =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(keyring, nullptr);
  GList* objects = g_list_append(nullptr, keyring);
  ASSERT_TRUE(secret_service_lock_sync(service, objects, nullptr, nullptr, &error)) << (error ? error->message : "");
  g_list_free(objects);
  g_object_unref(keyring);
  g_object_unref(service);

  auto read = keys_.read(LLMProviderID::groq);
  ASSERT_FALSE(read) << "a locked keyring read as " << (read && *read ? **read : "no key");
  EXPECT_EQ(read.error().kind, KeychainError::Kind::locked);
  auto write = keys_.write("gsk-new", LLMProviderID::groq);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, KeychainError::Kind::locked);
  EXPECT_FALSE(keys_.remove(LLMProviderID::groq));
}

}  // namespace
}  // namespace quendrix

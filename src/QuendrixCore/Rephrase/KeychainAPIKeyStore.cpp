#include "QuendrixCore/Rephrase/KeychainAPIKeyStore.h"

#include "QuendrixCore/Support/Unicode.h"

namespace quendrix {

Expected<std::optional<std::string>, KeychainError> KeychainAPIKeyStore::read(LLMProviderID provider) {
  auto stored = keychain_.read(keychainAccount(provider));
  if (!stored) return unexpected(stored.error());
  if (!*stored) return std::optional<std::string>();
  std::string_view bytes(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
  if (!text::isValidUtf8(bytes)) return std::optional<std::string>();
  std::string_view key = text::trimmedWhitespaceAndNewlines(bytes);
  if (key.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(key));
}

Expected<void, KeychainError> KeychainAPIKeyStore::write(const std::string& key, LLMProviderID provider) {
  std::string_view trimmed = text::trimmedWhitespaceAndNewlines(key);
  if (trimmed.empty()) return keychain_.remove(keychainAccount(provider));
  return keychain_.write(SecretBytes(trimmed.begin(), trimmed.end()), keychainAccount(provider));
}

Expected<void, KeychainError> KeychainAPIKeyStore::remove(LLMProviderID provider) {
  return keychain_.remove(keychainAccount(provider));
}

}  // namespace quendrix

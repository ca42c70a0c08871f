#pragma once
// API keys as UTF-8 text over a KeychainStoring, one account per provider.
// Keys are stored trimmed of white space and line breaks; a blank key removes
// the stored one. Stored bytes that are not UTF-8, or blank after trimming,
// read as no key and are left as they are. Used from the key store's queue,
// one call at a time.

#include "QuendrixCore/Rephrase/APIKeyStoring.h"

namespace quendrix {

class KeychainAPIKeyStore final : public APIKeyStoring {
 public:
  // `keychain` must outlive this store.
  explicit KeychainAPIKeyStore(KeychainStoring& keychain) : keychain_(keychain) {}

  Expected<std::optional<std::string>, KeychainError> read(LLMProviderID provider) override;
  Expected<void, KeychainError> write(const std::string& key, LLMProviderID provider) override;
  Expected<void, KeychainError> remove(LLMProviderID provider) override;

 private:
  KeychainStoring& keychain_;
};

}  // namespace quendrix

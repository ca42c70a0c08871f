#include "QuendrixCore/Keychain/InMemoryKeychainStore.h"

namespace quendrix {

Expected<std::optional<SecretBytes>, KeychainError> InMemoryKeychainStore::read(const std::string& account) {
  auto found = storage_.find(account);
  if (found == storage_.end()) return std::optional<SecretBytes>();
  return std::optional<SecretBytes>(found->second);
}

Expected<void, KeychainError> InMemoryKeychainStore::write(const SecretBytes& data, const std::string& account) {
  storage_[account] = data;
  return {};
}

Expected<void, KeychainError> InMemoryKeychainStore::remove(const std::string& account) {
  storage_.erase(account);
  return {};
}

}  // namespace quendrix

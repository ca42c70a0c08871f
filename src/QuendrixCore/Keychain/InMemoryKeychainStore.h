#pragma once
// A KeychainStoring in memory, for tests and previews. Never fails. Main
// thread only (no lock).

#include <map>

#include "QuendrixCore/Keychain/KeychainStoring.h"

namespace quendrix {

class InMemoryKeychainStore final : public KeychainStoring {
 public:
  Expected<std::optional<SecretBytes>, KeychainError> read(const std::string& account) override;
  Expected<void, KeychainError> write(const SecretBytes& data, const std::string& account) override;
  Expected<void, KeychainError> remove(const std::string& account) override;

  const std::map<std::string, SecretBytes>& storage() const { return storage_; }

 private:
  std::map<std::string, SecretBytes> storage_;
};

}  // namespace quendrix

#pragma once
// The contract of the store of the providers' API keys, one per provider.
// Calls are synchronous and may wait on a slow or hung secret store, so the
// program makes them only through APIKeyStoreQueue, one at a time on its
// thread. Failures of the underlying secret store are passed on, never read
// as "no key".

#include <optional>
#include <string>

#include "QuendrixCore/Keychain/KeychainStoring.h"
#include "QuendrixCore/Rephrase/LLMProviderID.h"
#include "QuendrixCore/Support/Expected.h"

namespace quendrix {

class APIKeyStoring {
 public:
  virtual ~APIKeyStoring() = default;

  virtual Expected<std::optional<std::string>, KeychainError> read(LLMProviderID provider) = 0;
  virtual Expected<void, KeychainError> write(const std::string& key, LLMProviderID provider) = 0;
  virtual Expected<void, KeychainError> remove(LLMProviderID provider) = 0;
};

}  // namespace quendrix

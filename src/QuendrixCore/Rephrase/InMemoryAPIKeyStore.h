#pragma once
// An APIKeyStoring in memory, for tests and previews: keys are kept exactly as
// given (no trimming; an empty key is stored as empty). Never fails. One
// thread at a time (no lock): the key store's queue, or a test's own thread
// while the queue is idle.

#include <map>

#include "QuendrixCore/Rephrase/APIKeyStoring.h"

namespace quendrix {

class InMemoryAPIKeyStore final : public APIKeyStoring {
 public:
  Expected<std::optional<std::string>, KeychainError> read(LLMProviderID provider) override {
    auto found = storage_.find(provider);
    if (found == storage_.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  Expected<void, KeychainError> write(const std::string& key, LLMProviderID provider) override {
    storage_[provider] = key;
    return {};
  }
  Expected<void, KeychainError> remove(LLMProviderID provider) override {
    storage_.erase(provider);
    return {};
  }

 private:
  std::map<LLMProviderID, std::string> storage_;
};

}  // namespace quendrix

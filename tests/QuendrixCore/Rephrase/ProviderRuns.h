#pragma once
// Runs one provider request to its end on the test's main executor, for the
// tests against substitute loaders and those against the loopback server.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ManualExecutor.h"
#include "QuendrixCore/Rephrase/LLMProvider.h"

namespace quendrix::testing {

struct StreamRun {
  std::vector<std::string> pieces;
  std::optional<Expected<void, LLMProviderError>> end;
  std::string text() const {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
  }
};

inline StreamRun runRephraseToEnd(const LLMProvider& provider, ManualExecutor& main, const RephraseRequest& request,
                           const std::string& key, std::chrono::milliseconds timeout = kMustHappenWithin) {
  auto run = std::make_shared<StreamRun>();
  LLMTask task = provider.rephrase(request, key,
                                   {[run](std::string piece) { run->pieces.push_back(std::move(piece)); },
                                    [run](Expected<void, LLMProviderError> end) { run->end = std::move(end); }});
  EXPECT_TRUE(main.runUntil([&] { return run->end.has_value(); }, timeout)) << request.originalText;
  return *run;
}

inline Expected<int, LLMProviderError> runConnectionTest(const LLMProvider& provider, ManualExecutor& main,
                                                         const std::string& key,
                                                         std::chrono::milliseconds timeout = kMustHappenWithin) {
  std::optional<Expected<int, LLMProviderError>> result;
  LLMTask task = provider.testConnection(key, [&](Expected<int, LLMProviderError> r) { result = std::move(r); });
  EXPECT_TRUE(main.runUntil([&] { return result.has_value(); }, timeout)) << key;
  return result.value_or(unexpected(LLMProviderError::cancelled()));
}

inline std::string describe(const std::optional<Expected<void, LLMProviderError>>& end) {
  if (!end) return "no end";
  if (*end) return "success";
  return "error kind " + std::to_string(static_cast<int>(end->error().kind)) + " status " +
         std::to_string(end->error().status) + " '" + end->error().message + "'";
}

}  // namespace quendrix::testing

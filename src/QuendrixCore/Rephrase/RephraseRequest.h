#pragma once
// What the rephrase pipeline asks a provider to do. A value.

#include <optional>
#include <string>

namespace quendrix {

struct RephraseRequest {
  std::string originalText;  // the user message
  std::string systemPrompt;
  // The model to ask for; the provider's default when absent. A present value
  // is used as it is, even when empty.
  std::optional<std::string> modelOverride;

  friend bool operator==(const RephraseRequest&, const RephraseRequest&) = default;
};

}  // namespace quendrix

#include "QuendrixCore/Rephrase/LLMProviderError.h"

namespace quendrix {

std::string LLMProviderError::userFacingMessage() const {
  switch (kind) {
    case Kind::network: return "Couldn't reach your rephrase provider. Check your connection and try again.";
    case Kind::decoding: return "Your provider returned a response Quendrix couldn't read.";
    case Kind::server: return message.empty() ? "Rephrase failed. Try again." : message;
    case Kind::missingAPIKey: return "Add an API key for your provider in Settings \u2192 Rephrase.";
    case Kind::invalidAPIKey: return "That API key didn't work. Double-check it in Settings \u2192 Rephrase.";
    case Kind::rateLimited: return "Your provider is rate-limiting us \u2014 try again in a moment.";
    case Kind::cancelled: return "Rephrase cancelled.";
  }
  return "Rephrase failed. Try again.";
}

}  // namespace quendrix

#pragma once
// Failures of a language-model provider. The payloads are technical and never
// shown; userFacingMessage() is the only text the user sees.

#include <string>

namespace quendrix {

struct LLMProviderError {
  enum class Kind {
    network,        // transport failed or the answer was cut; `message` describes it
    decoding,       // a body could not be read; `message` is the decoder's description
    server,         // a failing status other than 401, 403, 429; `status` and the body text
    missingAPIKey,  // the key is empty after trimming
    invalidAPIKey,  // the provider refused the key, or the key cannot be sent at all
    rateLimited,    // 429
    cancelled,      // for callers; nothing in the providers produces it
  };

  Kind kind = Kind::network;
  int status = 0;       // server only
  std::string message;  // network, decoding, server

  static LLMProviderError network(std::string description) { return {Kind::network, 0, std::move(description)}; }
  static LLMProviderError decoding(std::string description) { return {Kind::decoding, 0, std::move(description)}; }
  static LLMProviderError server(int status, std::string message) { return {Kind::server, status, std::move(message)}; }
  static LLMProviderError missingAPIKey() { return {Kind::missingAPIKey, 0, {}}; }
  static LLMProviderError invalidAPIKey() { return {Kind::invalidAPIKey, 0, {}}; }
  static LLMProviderError rateLimited() { return {Kind::rateLimited, 0, {}}; }
  static LLMProviderError cancelled() { return {Kind::cancelled, 0, {}}; }

  // A server message is shown as it is when it holds at least one character.
  std::string userFacingMessage() const;

  friend bool operator==(const LLMProviderError&, const LLMProviderError&) = default;
};

}  // namespace quendrix

#pragma once
// The contract of one language-model provider (OpenAI, Groq, Anthropic).
//
// Providers are small immutable values made afresh for each request; they may
// be used from any thread, but the application calls them from the main thread.
// Each operation returns at once with an LLMTask handle and runs on that
// task's own background thread; its results are posted onto the consumer
// executor given to the provider at construction, never inside the call.
// Dropping the handle cancels the operation, closes its connection and drops
// every result not yet delivered.

#include <functional>
#include <string>

#include "QuendrixCore/Rephrase/LLMProviderError.h"
#include "QuendrixCore/Rephrase/LLMProviderID.h"
#include "QuendrixCore/Rephrase/LLMTask.h"
#include "QuendrixCore/Rephrase/RephraseRequest.h"
#include "QuendrixCore/Support/Expected.h"

namespace quendrix {

struct LLMStreamCallbacks {
  // Each piece of the answer, in order; their concatenation is the answer.
  // Pieces that arrive while an earlier one still waits for the consumer's
  // thread are joined to it, so a busy consumer gets fewer, longer pieces.
  std::function<void(std::string piece)> onPiece;
  // Exactly once, last: success only when the whole answer arrived.
  std::function<void(Expected<void, LLMProviderError>)> onEnd;
};

class LLMProvider {
 public:
  virtual ~LLMProvider() = default;

  virtual LLMProviderID id() const = 0;

  // Streams the provider's answer to `request`. Failures before any piece
  // (missing or unusable key, transport, status) end the stream at once:
  // missingAPIKey, invalidAPIKey, rateLimited, server (empty message), network,
  // decoding (a success status that is not an event stream). Mid-answer, a
  // transport failure or an answer cut before the provider's end marker ends
  // it with network, an error event with server, an event over the parser's
  // size limit with decoding. An answer that brings no text for the idle
  // time-out ends with network even while other events or comments arrive; an
  // answer over 512 KiB of text ends with decoding. Pieces already delivered stay delivered; the
  // consumer must not treat them as a whole answer unless the end succeeds.
  virtual LLMTask rephrase(const RephraseRequest& request, const std::string& apiKey,
                           LLMStreamCallbacks callbacks) const = 0;

  // Counts the models the provider lists for `apiKey`, calling `done` once.
  // Failures: missingAPIKey, invalidAPIKey, rateLimited, server (with the body
  // text), network, decoding.
  virtual LLMTask testConnection(const std::string& apiKey,
                                 std::function<void(Expected<int, LLMProviderError>)> done) const = 0;
};

}  // namespace quendrix

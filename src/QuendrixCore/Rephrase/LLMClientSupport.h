#pragma once
// Pieces shared by the provider clients: key checks, addresses, the status
// rules, and the background loops that read an event stream or a JSON body.
// Internal to the Rephrase module.

#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "QuendrixCore/Rephrase/LLMLoaders.h"
#include "QuendrixCore/Rephrase/LLMProvider.h"
#include "QuendrixCore/Rephrase/LLMProviderError.h"
#include "QuendrixCore/Rephrase/LLMTask.h"
#include "QuendrixCore/Support/Expected.h"

namespace quendrix::llm {

inline constexpr std::chrono::milliseconds kRequestIdleTimeout{60000};
// The longest streamed answer accepted, in bytes of text: a rephrased
// dictation is a few sentences, so this only stops a runaway endpoint.
inline constexpr std::size_t kMaximumAnswerBytes = std::size_t{512} << 10;

// The key as it goes on the wire: trimmed of white space and line breaks.
// Empty → missingAPIKey. Anything left outside printable ASCII (a control
// character, a line break inside, a non-ASCII letter) → invalidAPIKey: such a
// key could only fail, and a line break would smuggle extra request headers.
Expected<std::string, LLMProviderError> usableAPIKey(std::string_view apiKey);

// `base` with one path component appended, one slash between.
std::string joinURL(std::string_view base, std::string_view component);
// Percent-encodes everything but the unreserved characters of a URL.
std::string percentEncoded(std::string_view text);

// None for 200 to 299. 401 and 403 → invalidAPIKey, 429 → rateLimited, any
// other → server with the body text (empty when absent or not UTF-8).
std::optional<LLMProviderError> statusFailure(int status, const std::string* body);

// Compact JSON; objects are written with sorted keys (nlohmann's default map).
// Text that is not UTF-8 is written with U+FFFD in place of bad bytes.
std::string compactJSON(const nlohmann::json& value);

// Reads the payloads of an event stream and decides about each one.
struct PayloadOutcome {
  enum class Kind { skip, piece, finished, failed };
  Kind kind = Kind::skip;
  std::string piece;
  LLMProviderError error;

  static PayloadOutcome skip() { return {}; }
  static PayloadOutcome text(std::string piece) { return {Kind::piece, std::move(piece), {}}; }
  static PayloadOutcome finished() { return {Kind::finished, {}, {}}; }
  static PayloadOutcome failed(LLMProviderError error) { return {Kind::failed, {}, std::move(error)}; }
};
// Called with the response status (for error events) and one payload.
using PayloadDecoder = std::function<PayloadOutcome(int status, const std::string& payload)>;

// Starts the one background task of a streamed answer: checks the key, sends
// the request built from the usable key, checks status and content type, then
// feeds the body through one SSEParser into `decode`. The answer is whole only
// when `decode` reports the end marker; a body that ends earlier ends with
// network, and so does one that brings no text for the idle time-out (even
// while keep-alive comments or other events arrive). An answer longer than
// kMaximumAnswerBytes ends with decoding. At most one delivery of pieces is
// queued on the consumer at a time: pieces that arrive meanwhile join it.
LLMTask startEventStream(Executor& consumer, std::string apiKey,
                         std::function<LLMHTTPRequest(const std::string& key)> buildRequest, LLMStreamLoader loader,
                         PayloadDecoder decode, LLMStreamCallbacks callbacks);

// One GET of a JSON body on the current background thread: transport failures
// → network, failing status → statusFailure with the body, unparsable body →
// decoding.
Expected<nlohmann::json, LLMProviderError> fetchJSON(const LLMDataLoader& loader, const LLMHTTPRequest& request,
                                                     std::stop_token stop);

// Counts the entries of a model listing's required "data" list, each an object
// with a text "id".
Expected<int, LLMProviderError> countListedModels(const nlohmann::json& listing);

// Starts the background task of a connection test: checks the key, runs
// `count` with the usable key, and posts its result to `done`.
LLMTask startModelCount(Executor& consumer, std::string apiKey,
                        std::function<Expected<int, LLMProviderError>(const std::string& key, std::stop_token)> count,
                        std::function<void(Expected<int, LLMProviderError>)> done);

}  // namespace quendrix::llm

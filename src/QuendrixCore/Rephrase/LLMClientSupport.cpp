#include "QuendrixCore/Rephrase/LLMClientSupport.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "QuendrixCore/Rephrase/SSEParser.h"
#include "QuendrixCore/Support/JsonDocument.h"
#include "QuendrixCore/Support/Unicode.h"

namespace quendrix::llm {

Expected<std::string, LLMProviderError> usableAPIKey(std::string_view apiKey) {
  std::string_view key = text::trimmedWhitespaceAndNewlines(apiKey);
  if (key.empty()) return unexpected(LLMProviderError::missingAPIKey());
  for (char c : key) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return unexpected(LLMProviderError::invalidAPIKey());
  }
  return std::string(key);
}

std::string joinURL(std::string_view base, std::string_view component) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out.push_back('/');
  while (!component.empty() && component.front() == '/') component.remove_prefix(1);
  out.append(component);
  return out;
}

std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::optional<LLMProviderError> statusFailure(int status, const std::string* body) {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 401 || status == 403) return LLMProviderError::invalidAPIKey();
  if (status == 429) return LLMProviderError::rateLimited();
  std::string message;
  if (body != nullptr && text::isValidUtf8(*body)) message = *body;
  return LLMProviderError::server(status, std::move(message));
}

std::string compactJSON(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

bool isEventStream(const LLMHTTPResponse& response) {
  auto type = response.header("content-type");
  if (!type) return false;
  std::string lowered = text::lowercased(*type);
  std::string_view media = text::trimmedWhitespaceAndNewlines(std::string_view(lowered).substr(0, lowered.find(';')));
  return media == "text/event-stream";
}

// Transport-level checks shared by both loaders' answers.
std::optional<LLMProviderError> responseFailure(const LLMHTTPResponse& response, const std::string* body) {
  // An answer without an HTTP status line: nothing of it can be trusted.
  if (response.status < 100 || response.status > 999) return LLMProviderError::network("non-http response");
  return statusFailure(response.status, body);
}

// Text decoded on the task's thread and not yet handed to the consumer.
// Guarded by `mutex`: written by the task, taken on the consumer's thread.
struct PendingPieces {
  std::mutex mutex;
  std::string text;
  bool queued = false;  // a delivery task is on the consumer's executor
  bool ended = false;   // the end was delivered; nothing follows it
};

// Hands the pending text to the consumer as one piece. Called on the
// consumer's thread only.
void deliverPending(PendingPieces& pending, LLMStreamCallbacks& callbacks) {
  std::string text;
  {
    std::lock_guard lock(pending.mutex);
    if (!pending.queued || pending.ended) return;
    pending.queued = false;
    text = std::move(pending.text);
    pending.text.clear();
  }
  callbacks.onPiece(std::move(text));
}

// The body of one streamed answer's task. Ends by posting exactly one end,
// unless stop was requested, after which nothing more is delivered.
void readEventStream(std::stop_token stop, const LLMTask::Post& post, const std::string& apiKey,
                     const std::function<LLMHTTPRequest(const std::string& key)>& buildRequest,
                     const LLMStreamLoader& loader, const PayloadDecoder& decode,
                     const std::shared_ptr<LLMStreamCallbacks>& callbacks) {
  auto pending = std::make_shared<PendingPieces>();
  auto end = [&](Expected<void, LLMProviderError> result) {
    post([callbacks, pending, result = std::move(result)] {
      // Whatever is still pending goes first, then the end.
      deliverPending(*pending, *callbacks);
      {
        std::lock_guard lock(pending->mutex);
        pending->ended = true;
      }
      callbacks->onEnd(result);
    });
  };
  // A busy consumer must not pile up one task per piece: while a delivery
  // is queued, later pieces join its text.
  auto addPiece = [&](std::string piece) {
    bool first = false;
    {
      std::lock_guard lock(pending->mutex);
      pending->text += piece;
      first = !std::exchange(pending->queued, true);
    }
    if (first) post([callbacks, pending] { deliverPending(*pending, *callbacks); });
  };

  auto key = usableAPIKey(apiKey);
  if (!key) return end(unexpected(key.error()));

  const LLMHTTPRequest request = buildRequest(*key);
  auto loaded = loader(request, stop);
  if (stop.stop_requested()) return;
  if (!loaded) return end(unexpected(LLMProviderError::network(loaded.error())));
  // The body of a failing answer is not read: its status says enough.
  if (auto failure = responseFailure(loaded->response, nullptr)) return end(unexpected(*failure));
  if (!isEventStream(loaded->response)) {
    return end(unexpected(LLMProviderError::decoding("the answer is not an event stream")));
  }

  // Bytes keep the transport's idle time-out at bay; only text counts here,
  // so that comments or pings alone cannot hold a stream open for ever.
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds idleTimeout = loaded->idleTimeout.value_or(request.idleTimeout);
  Clock::time_point lastContent = Clock::now();
  std::size_t answerBytes = 0;

  SSEParser parser;
  for (;;) {
    auto read = loaded->body.next(stop);
    if (stop.stop_requested()) return;
    if (!read) return end(unexpected(LLMProviderError::network(read.error())));
    // A body that ends before the provider's end marker is a cut answer,
    // which must never be typed as if it were whole.
    if (!*read) return end(unexpected(LLMProviderError::network("the answer ended before its end marker")));
    for (char c : **read) {
      for (const std::string& payload : parser.feed(static_cast<std::uint8_t>(c))) {
        PayloadOutcome outcome = decode(loaded->response.status, payload);
        switch (outcome.kind) {
          case PayloadOutcome::Kind::skip: break;
          case PayloadOutcome::Kind::piece:
            answerBytes += outcome.piece.size();
            if (answerBytes > kMaximumAnswerBytes) {
              const std::string limit = std::to_string(kMaximumAnswerBytes >> 10) + " KiB";
              return end(unexpected(LLMProviderError::decoding("the answer exceeded " + limit)));
            }
            if (!outcome.piece.empty()) lastContent = Clock::now();
            addPiece(std::move(outcome.piece));
            break;
          case PayloadOutcome::Kind::finished: return end({});
          case PayloadOutcome::Kind::failed: return end(unexpected(std::move(outcome.error)));
        }
      }
      if (parser.overflowed()) return end(unexpected(LLMProviderError::decoding("an event exceeded 1 MiB")));
    }
    if (Clock::now() - lastContent >= idleTimeout) {
      return end(unexpected(LLMProviderError::network("no content for " + std::to_string(idleTimeout.count()) +
                                                      " ms")));
    }
  }
}

}  // namespace

LLMTask startEventStream(Executor& consumer, std::string apiKey,
                         std::function<LLMHTTPRequest(const std::string& key)> buildRequest, LLMStreamLoader loader,
                         PayloadDecoder decode, LLMStreamCallbacks callbacks) {
  auto shared = std::make_shared<LLMStreamCallbacks>(std::move(callbacks));
  return LLMTask::start(consumer, [apiKey = std::move(apiKey), buildRequest = std::move(buildRequest),
                                   loader = std::move(loader), decode = std::move(decode),
                                   shared](std::stop_token stop, const LLMTask::Post& post) {
    readEventStream(stop, post, apiKey, buildRequest, loader, decode, shared);
  });
}

Expected<nlohmann::json, LLMProviderError> fetchJSON(const LLMDataLoader& loader, const LLMHTTPRequest& request,
                                                     std::stop_token stop) {
  auto loaded = loader(request, stop);
  if (!loaded) return unexpected(LLMProviderError::network(loaded.error()));
  if (auto failure = responseFailure(loaded->response, &loaded->body)) return unexpected(*failure);
  auto json = parseJsonDocument(loaded->body);
  if (!json) return unexpected(LLMProviderError::decoding("the body is not JSON"));
  return std::move(*json);
}

Expected<int, LLMProviderError> countListedModels(const nlohmann::json& listing) {
  if (!listing.is_object() || !listing.contains("data") || !listing["data"].is_array()) {
    return unexpected(LLMProviderError::decoding("no \"data\" list in the model listing"));
  }
  for (const auto& item : listing["data"]) {
    if (!item.is_object() || !item.contains("id") || !item["id"].is_string()) {
      return unexpected(LLMProviderError::decoding("a listed model has no text \"id\""));
    }
  }
  return static_cast<int>(listing["data"].size());
}

LLMTask startModelCount(Executor& consumer, std::string apiKey,
                        std::function<Expected<int, LLMProviderError>(const std::string& key, std::stop_token)> count,
                        std::function<void(Expected<int, LLMProviderError>)> done) {
  return LLMTask::start(consumer, [apiKey = std::move(apiKey), count = std::move(count), done = std::move(done)](
                                      std::stop_token stop, const LLMTask::Post& post) {
    auto key = usableAPIKey(apiKey);
    Expected<int, LLMProviderError> result =
        key ? count(*key, stop) : Expected<int, LLMProviderError>(unexpected(key.error()));
    post([done, result = std::move(result)] { done(result); });
  });
}

}  // namespace quendrix::llm

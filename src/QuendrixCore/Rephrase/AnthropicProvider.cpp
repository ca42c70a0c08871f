#include "QuendrixCore/Rephrase/AnthropicProvider.h"

#include <nlohmann/json.hpp>

#include "QuendrixCore/Rephrase/LLMClientSupport.h"
#include "QuendrixCore/Support/JsonDocument.h"

namespace quendrix {
namespace {

using nlohmann::json;

// The largest page the listing serves; further pages are followed by
// "after_id" while "has_more" holds.
constexpr int kModelsPerPage = 1000;
// Far beyond any real listing; stops a server that always says "has_more".
constexpr int kMaximumModelPages = 100;

// One payload of the messages stream: text deltas are pieces, "message_stop"
// ends the answer, an "error" event fails it, everything else is skipped.
llm::PayloadOutcome decodeAnthropicTextDelta(int status, const std::string& payload) {
  auto parsed = parseJsonDocument(payload);
  if (!parsed || !parsed->is_object()) return llm::PayloadOutcome::skip();
  const json& event = *parsed;
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return llm::PayloadOutcome::skip();
  if (*type == "message_stop") return llm::PayloadOutcome::finished();
  if (*type == "error") return llm::PayloadOutcome::failed(LLMProviderError::server(status, ""));
  if (*type != "content_block_delta") return llm::PayloadOutcome::skip();
  auto delta = event.find("delta");
  if (delta == event.end() || !delta->is_object()) return llm::PayloadOutcome::skip();
  auto deltaType = delta->find("type");
  if (deltaType == delta->end() || *deltaType != "text_delta") return llm::PayloadOutcome::skip();
  auto text = delta->find("text");
  if (text == delta->end() || !text->is_string()) return llm::PayloadOutcome::skip();
  return llm::PayloadOutcome::text(text->get<std::string>());
}

}  // namespace

AnthropicProvider::AnthropicProvider(Executor& consumer, LLMLoaders loaders, std::string defaultModel,
                                     std::string baseURL, std::string apiVersion, int maxTokens)
    : consumer_(&consumer),
      loaders_(std::move(loaders)),
      baseURL_(std::move(baseURL)),
      defaultModel_(std::move(defaultModel)),
      apiVersion_(std::move(apiVersion)),
      maxTokens_(maxTokens) {}

LLMTask AnthropicProvider::rephrase(const RephraseRequest& request, const std::string& apiKey,
                                    LLMStreamCallbacks callbacks) const {
  json messages = json::array();
  messages.push_back(json::object({{"content", request.originalText}, {"role", "user"}}));
  json body = json::object();
  body["max_tokens"] = maxTokens_;
  body["messages"] = std::move(messages);
  body["model"] = request.modelOverride.value_or(defaultModel_);
  body["stream"] = true;
  body["system"] = request.systemPrompt;

  auto build = [url = llm::joinURL(baseURL_, "messages"), body = llm::compactJSON(body),
                version = apiVersion_](const std::string& key) {
    LLMHTTPRequest http;
    http.method = "POST";
    http.url = url;
    http.headers = {{"x-api-key", key},
                    {"anthropic-version", version},
                    {"Content-Type", "application/json"},
                    {"Accept", "text/event-stream"}};
    http.body = body;
    http.idleTimeout = llm::kRequestIdleTimeout;
    return http;
  };
  return llm::startEventStream(*consumer_, apiKey, std::move(build), loaders_.stream, decodeAnthropicTextDelta,
                               std::move(callbacks));
}

LLMTask AnthropicProvider::testConnection(const std::string& apiKey,
                                          std::function<void(Expected<int, LLMProviderError>)> done) const {
  auto count = [base = llm::joinURL(baseURL_, "models"), version = apiVersion_, loader = loaders_.data](
                   const std::string& key, std::stop_token stop) -> Expected<int, LLMProviderError> {
    int total = 0;
    std::string after;
    for (int page = 0; page < kMaximumModelPages; ++page) {
      LLMHTTPRequest http;
      http.method = "GET";
      http.url = base + "?limit=" + std::to_string(kModelsPerPage);
      if (!after.empty()) http.url += "&after_id=" + llm::percentEncoded(after);
      http.headers = {{"x-api-key", key}, {"anthropic-version", version}, {"Accept", "application/json"}};
      http.idleTimeout = llm::kRequestIdleTimeout;
      auto listing = llm::fetchJSON(loader, http, stop);
      if (!listing) return unexpected(listing.error());
      auto count = llm::countListedModels(*listing);
      if (!count) return count;
      total += *count;
      auto hasMore = listing->find("has_more");
      if (hasMore == listing->end() || *hasMore != true) return total;
      auto lastID = listing->find("last_id");
      if (lastID == listing->end() || !lastID->is_string() || lastID->get<std::string>().empty() || *lastID == after) {
        return unexpected(LLMProviderError::decoding("a model page says more follow but names no last_id"));
      }
      after = lastID->get<std::string>();
    }
    return unexpected(LLMProviderError::decoding("the model listing does not end"));
  };
  return llm::startModelCount(*consumer_, apiKey, std::move(count), std::move(done));
}

}  // namespace quendrix

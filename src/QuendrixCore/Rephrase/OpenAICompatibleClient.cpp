#include "QuendrixCore/Rephrase/OpenAICompatibleClient.h"

#include <nlohmann/json.hpp>

#include "QuendrixCore/Rephrase/LLMClientSupport.h"
#include "QuendrixCore/Support/JsonDocument.h"

namespace quendrix {
namespace {

using nlohmann::json;

// One payload of the chat stream: "[DONE]" ends the answer, an error object
// fails it, the first choice's delta content is the next piece, and anything
// else is skipped.
llm::PayloadOutcome decodeDelta(int status, const std::string& payload) {
  if (payload == "[DONE]") return llm::PayloadOutcome::finished();
  auto parsed = parseJsonDocument(payload);
  if (!parsed || !parsed->is_object()) return llm::PayloadOutcome::skip();
  const json& event = *parsed;
  if (event.contains("error") && !event["error"].is_null()) {
    return llm::PayloadOutcome::failed(LLMProviderError::server(status, ""));
  }
  auto choices = event.find("choices");
  if (choices == event.end() || !choices->is_array() || choices->empty()) return llm::PayloadOutcome::skip();
  const json& choice = choices->front();
  if (!choice.is_object()) return llm::PayloadOutcome::skip();
  auto delta = choice.find("delta");
  if (delta == choice.end() || !delta->is_object()) return llm::PayloadOutcome::skip();
  auto content = delta->find("content");
  if (content == delta->end() || !content->is_string()) return llm::PayloadOutcome::skip();
  return llm::PayloadOutcome::text(content->get<std::string>());
}

}  // namespace

OpenAICompatibleClient::OpenAICompatibleClient(Executor& consumer, LLMLoaders loaders, std::string defaultModel,
                                               std::string baseURL)
    : consumer_(&consumer),
      loaders_(std::move(loaders)),
      defaultModel_(std::move(defaultModel)),
      baseURL_(std::move(baseURL)) {}

LLMTask OpenAICompatibleClient::rephrase(const RephraseRequest& request, const std::string& apiKey,
                                         LLMStreamCallbacks callbacks) const {
  json messages = json::array();
  messages.push_back(json::object({{"content", request.systemPrompt}, {"role", "system"}}));
  messages.push_back(json::object({{"content", request.originalText}, {"role", "user"}}));
  json body = json::object();
  body["messages"] = std::move(messages);
  body["model"] = request.modelOverride.value_or(defaultModel_);
  body["stream"] = true;

  auto build = [url = llm::joinURL(baseURL_, "chat/completions"),
                body = llm::compactJSON(body)](const std::string& key) {
    LLMHTTPRequest http;
    http.method = "POST";
    http.url = url;
    http.headers = {
        {"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
    http.body = body;
    http.idleTimeout = llm::kRequestIdleTimeout;
    return http;
  };
  return llm::startEventStream(*consumer_, apiKey, std::move(build), loaders_.stream, decodeDelta,
                               std::move(callbacks));
}

LLMTask OpenAICompatibleClient::testConnection(const std::string& apiKey,
                                               std::function<void(Expected<int, LLMProviderError>)> done) const {
  auto count = [url = llm::joinURL(baseURL_, "models"), loader = loaders_.data](
                   const std::string& key, std::stop_token stop) -> Expected<int, LLMProviderError> {
    LLMHTTPRequest http;
    http.method = "GET";
    http.url = url;
    http.headers = {{"Authorization", "Bearer " + key}, {"Accept", "application/json"}};
    http.idleTimeout = llm::kRequestIdleTimeout;
    auto listing = llm::fetchJSON(loader, http, stop);
    if (!listing) return unexpected(listing.error());
    return llm::countListedModels(*listing);
  };
  return llm::startModelCount(*consumer_, apiKey, std::move(count), std::move(done));
}

}  // namespace quendrix

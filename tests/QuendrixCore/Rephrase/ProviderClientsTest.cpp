// The three provider clients against substitute loaders: what goes on the
// wire, how statuses map, and the rules that decide when an answer is whole.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ManualExecutor.h"
#include "QuendrixCore/Rephrase/AnthropicProvider.h"
#include "QuendrixCore/Rephrase/GroqProvider.h"
#include "QuendrixCore/Rephrase/OpenAIProvider.h"
#include "QuendrixCore/Rephrase/SSEParser.h"
#include "ProviderRuns.h"
#include "SubstituteLoaders.h"

namespace quendrix {
namespace {

using testing::ManualExecutor;
using testing::ScriptedData;
using testing::SubstituteLoaders;
using testing::StreamRun;
using testing::describe;
using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Flavor { openai, groq, anthropic };
constexpr Flavor kAllFlavors[] = {Flavor::openai, Flavor::groq, Flavor::anthropic};

const char* nameOf(Flavor f) { return f == Flavor::openai ? "openai" : f == Flavor::groq ? "groq" : "anthropic"; }

std::unique_ptr<LLMProvider> makeProvider(Flavor flavor, Executor& main, LLMLoaders loaders) {
  switch (flavor) {
    case Flavor::openai: return std::make_unique<OpenAIProvider>(main, std::move(loaders));
    case Flavor::groq: return std::make_unique<GroqProvider>(main, std::move(loaders));
    case Flavor::anthropic: return std::make_unique<AnthropicProvider>(main, std::move(loaders));
  }
  return nullptr;
}

std::string openAIDelta(const std::string& content) {
  return "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + content + "\"}}]}\n\n";
}
const std::string kOpenAIDone = "data: [DONE]\n\n";

std::string anthropicDelta(const std::string& text) {
  return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
         "\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
         text + "\"}}\n\n";
}
const std::string kAnthropicStop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

std::string delta(Flavor f, const std::string& text) {
  return f == Flavor::anthropic ? anthropicDelta(text) : openAIDelta(text);
}
// 100 arrays one inside the other, deeper than any answer nests.
std::string deeplyNested() { return std::string(100, '[') + std::string(100, ']'); }

std::string endMarker(Flavor f) { return f == Flavor::anthropic ? kAnthropicStop : kOpenAIDone; }

StreamRun runStream(const LLMProvider& provider, ManualExecutor& main, const std::string& key = "sk-test",
                    RephraseRequest request = {"hello", "be nice", std::nullopt}) {
  return testing::runRephraseToEnd(provider, main, request, key);
}

Expected<int, LLMProviderError> runTest(const LLMProvider& provider, ManualExecutor& main,
                                        const std::string& key = "sk-test") {
  return testing::runConnectionTest(provider, main, key);
}

TEST(ProviderClients, SendTheRequestEachProviderExpects) {
  struct Case {
    Flavor flavor;
    RephraseRequest request;
    std::string url;
    Headers headers;
    std::string body;
  } cases[] = {
      {Flavor::openai,
       {"hi \"there\"", "sys", std::nullopt},
       "https://api.openai.com/v1/chat/completions",
       {{"Authorization", "Bearer sk-1"}, {"Content-Type", "application/json"}, {"Accept", "text/event-stream"}},
       R"({"messages":[{"content":"sys","role":"system"},{"content":"hi \"there\"","role":"user"}],)"
       R"("model":"gpt-4o-mini","stream":true})"},
      {Flavor::groq,
       {"hi", "sys", std::string()},  // a present empty override is sent as it is
       "https://api.groq.com/openai/v1/chat/completions",
       {{"Authorization", "Bearer sk-1"}, {"Content-Type", "application/json"}, {"Accept", "text/event-stream"}},
       R"({"messages":[{"content":"sys","role":"system"},{"content":"hi","role":"user"}],"model":"","stream":true})"},
      {Flavor::groq,
       {"hi", "sys", std::nullopt},
       "https://api.groq.com/openai/v1/chat/completions",
       {{"Authorization", "Bearer sk-1"}, {"Content-Type", "application/json"}, {"Accept", "text/event-stream"}},
       R"({"messages":[{"content":"sys","role":"system"},{"content":"hi","role":"user"}],)"
       R"("model":"llama-3.3-70b-versatile","stream":true})"},
      {Flavor::anthropic,
       {"hi", "sys", std::string("claude-x")},
       "https://api.anthropic.com/v1/messages",
       {{"x-api-key", "sk-1"},
        {"anthropic-version", "2023-06-01"},
        {"Content-Type", "application/json"},
        {"Accept", "text/event-stream"}},
       R"({"max_tokens":1024,"messages":[{"content":"hi","role":"user"}],"model":"claude-x","stream":true,)"
       R"("system":"sys"})"},
  };
  for (const auto& c : cases) {
    ManualExecutor main;
    SubstituteLoaders substitute;
    substitute.stream.chunks = {delta(c.flavor, "ok"), endMarker(c.flavor)};
    auto provider = makeProvider(c.flavor, main, substitute.loaders());
    // Surrounding white space and line breaks are trimmed off the key.
    auto run = runStream(*provider, main, "  sk-1\n", c.request);
    ASSERT_EQ(substitute.requests().size(), 1u) << nameOf(c.flavor);
    const LLMHTTPRequest sent = substitute.requests()[0];
    EXPECT_EQ(sent.method, "POST") << nameOf(c.flavor);
    EXPECT_EQ(sent.url, c.url) << nameOf(c.flavor);
    EXPECT_EQ(sent.headers, c.headers) << nameOf(c.flavor);
    EXPECT_EQ(sent.body, c.body) << nameOf(c.flavor);
    EXPECT_EQ(sent.idleTimeout, std::chrono::seconds(60)) << nameOf(c.flavor);
    EXPECT_EQ(run.pieces, std::vector<std::string>{"ok"}) << nameOf(c.flavor);
  }
}

TEST(ProviderClients, RefuseUnusableKeysBeforeBuildingARequest) {
  struct Case {
    const char* key;
    LLMProviderError expected;
  } cases[] = {
      {" \n\t", LLMProviderError::missingAPIKey()},
      {"", LLMProviderError::missingAPIKey()},
      {"sk-1\r\nX-Injected: yes", LLMProviderError::invalidAPIKey()},
      {"sk\x01"
       "1",
       LLMProviderError::invalidAPIKey()},
      {"sk-\xC3\xA9t\xC3\xA9", LLMProviderError::invalidAPIKey()},
      {"sk\x7F", LLMProviderError::invalidAPIKey()},
  };
  for (Flavor flavor : kAllFlavors) {
    for (const auto& c : cases) {
      ManualExecutor main;
      SubstituteLoaders substitute;
      substitute.data.push_back({200, R"({"data":[]})"});
      auto provider = makeProvider(flavor, main, substitute.loaders());
      auto run = runStream(*provider, main, c.key);
      EXPECT_TRUE(run.end && !*run.end && run.end->error() == c.expected) << nameOf(flavor) << " " << c.key;
      auto test = runTest(*provider, main, c.key);
      EXPECT_TRUE(!test && test.error() == c.expected) << nameOf(flavor) << " " << c.key;
      EXPECT_TRUE(substitute.requests().empty()) << nameOf(flavor) << " " << c.key;
    }
  }
}

TEST(ProviderClients, MapTheStreamedAnswersHeadBeforeReadingIt) {
  struct Case {
    const char* name;
    int status;
    Headers headers;
    std::optional<std::string> transportFailure;
    LLMProviderError expected;
  } cases[] = {
      {"401", 401, {{"content-type", "application/json"}}, {}, LLMProviderError::invalidAPIKey()},
      {"403", 403, {}, {}, LLMProviderError::invalidAPIKey()},
      {"429", 429, {}, {}, LLMProviderError::rateLimited()},
      {"500 with a body is not read",
       500,
       {{"content-type", "text/event-stream"}},
       {},
       LLMProviderError::server(500, "")},
      {"a redirect is a server error",
       302,
       {{"location", "https://elsewhere.example/"}},
       {},
       LLMProviderError::server(302, "")},
      {"2xx JSON is not an event stream",
       200,
       {{"content-type", "application/json"}},
       {},
       LLMProviderError::decoding("the answer is not an event stream")},
      {"2xx without a content type", 200, {}, {}, LLMProviderError::decoding("the answer is not an event stream")},
      {"no status line", 0, {}, {}, LLMProviderError::network("non-http response")},
      {"transport failure",
       200,
       {},
       std::string("connection refused"),
       LLMProviderError::network("connection refused")},
  };
  for (Flavor flavor : kAllFlavors) {
    for (const auto& c : cases) {
      ManualExecutor main;
      SubstituteLoaders substitute;
      substitute.stream.status = c.status;
      substitute.stream.headers = c.headers;
      substitute.stream.chunks = {delta(flavor, "never"), endMarker(flavor)};
      substitute.streamTransportFailure = c.transportFailure;
      auto provider = makeProvider(flavor, main, substitute.loaders());
      auto run = runStream(*provider, main);
      EXPECT_TRUE(run.pieces.empty()) << nameOf(flavor) << " " << c.name;
      EXPECT_TRUE(run.end && !*run.end && run.end->error() == c.expected)
          << nameOf(flavor) << " " << c.name << ": " << describe(run.end);
    }
  }
}

TEST(ProviderClients, EndAStreamAsWholeOnlyAtItsEndMarker) {
  const std::string openAINoContent = "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n";
  const std::string openAIEmptyChoices = "data: {\"choices\":[]}\n\n";
  const std::string openAIError = "data: {\"error\":{\"message\":\"overloaded\",\"type\":\"server_error\"}}\n\n";
  const std::string anthropicStart =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0}\n\nevent: ping\n"
      "data: {\"type\": \"ping\"}\n\n";
  const std::string anthropicOtherDelta =
      "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"input_json_delta\",\"text\":\"no\"}}\n\n";
  const std::string anthropicNoType = "data: {\"delta\":{\"type\":\"text_delta\",\"text\":\"no\"}}\n\n";
  const std::string anthropicError =
      "event: error\ndata: "
      "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n";
  const auto ok = Expected<void, LLMProviderError>();
  auto fails = [](LLMProviderError e) { return Expected<void, LLMProviderError>(unexpected(std::move(e))); };

  struct Case {
    const char* name;
    Flavor flavor;
    std::vector<std::string> chunks;
    std::optional<std::string> readFailure;
    std::vector<std::string> pieces;
    Expected<void, LLMProviderError> end;
  } cases[] = {
      {"pieces in order, split anywhere",
       Flavor::openai,
       {openAIDelta("Hel").substr(0, 20), openAIDelta("Hel").substr(20) + openAIDelta("lo") + kOpenAIDone},
       {},
       {"Hel", "lo"},
       ok},
      {"[DONE] ends it even when more bytes follow",
       Flavor::openai,
       {openAIDelta("a") + kOpenAIDone + openAIDelta("b")},
       {},
       {"a"},
       ok},
      {"a body without [DONE] is a cut answer",
       Flavor::groq,
       {openAIDelta("a")},
       {},
       {"a"},
       fails(LLMProviderError::network("the answer ended before its end marker"))},
      {"payloads without content are skipped",
       Flavor::openai,
       {openAINoContent + openAIEmptyChoices + "data: not json\n\n" + openAIDelta("x") + kOpenAIDone},
       {},
       {"x"},
       ok},
      {"an empty content is an empty piece", Flavor::openai, {openAIDelta("") + kOpenAIDone}, {}, {""}, ok},
      {"an event nested deeper than any answer is skipped",
       Flavor::openai,
       {"data: {\"choices\":[{\"delta\":{\"content\":\"deep\"}}],\"x\":" + deeplyNested() + "}\n\n" +
        openAIDelta("x") + kOpenAIDone},
       {},
       {"x"},
       ok},
      {"an error object fails the answer",
       Flavor::openai,
       {openAIDelta("a") + openAIError + kOpenAIDone},
       {},
       {"a"},
       fails(LLMProviderError::server(200, ""))},
      {"a read failure after pieces",
       Flavor::openai,
       {openAIDelta("a")},
       std::string("connection reset"),
       {"a"},
       fails(LLMProviderError::network("connection reset"))},
      {"CR LF framing",
       Flavor::openai,
       {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\ndata: [DONE]\r\n\r\n"},
       {},
       {"a"},
       ok},
      {"an event over the cap",
       Flavor::openai,
       {"data: " + std::string(SSEParser::kMaximumFrameBytes + 1, 'x')},
       {},
       {},
       fails(LLMProviderError::decoding("an event exceeded 1 MiB"))},
      {"text deltas up to message_stop",
       Flavor::anthropic,
       {anthropicStart + anthropicDelta("Hel") + anthropicDelta("lo") + kAnthropicStop},
       {},
       {"Hel", "lo"},
       ok},
      {"other delta types, untyped and unknown events are skipped",
       Flavor::anthropic,
       {anthropicOtherDelta + anthropicNoType + "data: []\n\n" + anthropicDelta("x") + kAnthropicStop},
       {},
       {"x"},
       ok},
      {"an empty text is an empty piece", Flavor::anthropic, {anthropicDelta("") + kAnthropicStop}, {}, {""}, ok},
      {"an event nested deeper than any answer is skipped",
       Flavor::anthropic,
       {"data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"deep\"},"
        "\"x\":" + deeplyNested() + "}\n\n" + anthropicDelta("x") + kAnthropicStop},
       {},
       {"x"},
       ok},
      {"a body without message_stop is a cut answer",
       Flavor::anthropic,
       {anthropicStart + anthropicDelta("a")},
       {},
       {"a"},
       fails(LLMProviderError::network("the answer ended before its end marker"))},
      {"an error event fails the answer",
       Flavor::anthropic,
       {anthropicDelta("a") + anthropicError + kAnthropicStop},
       {},
       {"a"},
       fails(LLMProviderError::server(200, ""))},
      {"a read failure mid-answer",
       Flavor::anthropic,
       {anthropicDelta("a")},
       std::string("timed out"),
       {"a"},
       fails(LLMProviderError::network("timed out"))},
  };
  for (const auto& c : cases) {
    ManualExecutor main;
    SubstituteLoaders substitute;
    substitute.stream.chunks = c.chunks;
    substitute.stream.failure = c.readFailure;
    auto provider = makeProvider(c.flavor, main, substitute.loaders());
    auto run = runStream(*provider, main);
    // Pieces may be joined on the way to a busy consumer: the text counts.
    std::string text;
    for (const auto& piece : c.pieces) text += piece;
    EXPECT_EQ(run.text(), text) << c.name;
    EXPECT_EQ(run.pieces.empty(), c.pieces.empty()) << c.name;
    EXPECT_TRUE(run.end && *run.end == c.end) << c.name << ": " << describe(run.end);
  }
}

// A consumer that is busy while the answer streams in gets the pieces joined,
// never one queued task per piece.
TEST(ProviderClients, PiecesWaitingForABusyConsumerAreJoined) {
  constexpr int kPieces = 5000;
  for (Flavor flavor : kAllFlavors) {
    ManualExecutor main;
    SubstituteLoaders substitute;
    std::string body;
    for (int i = 0; i < kPieces; ++i) body += delta(flavor, "x");
    substitute.stream.chunks = {body, endMarker(flavor)};
    auto provider = makeProvider(flavor, main, substitute.loaders());
    StreamRun run;
    LLMTask task = provider->rephrase({"t", "p", std::nullopt}, "sk",
                                      {[&](std::string p) { run.pieces.push_back(std::move(p)); },
                                       [&](Expected<void, LLMProviderError> e) { run.end = std::move(e); }});
    // The main thread runs nothing until the whole answer was read: one
    // delivery and the end wait for it.
    EXPECT_TRUE(testing::waitFor([&] { return main.pendingCount() == 2; }))
        << nameOf(flavor) << ": " << main.pendingCount() << " tasks queued";
    main.runUntilIdle();
    EXPECT_EQ(run.pieces.size(), 1u) << nameOf(flavor);
    EXPECT_TRUE(run.text() == std::string(kPieces, 'x')) << nameOf(flavor) << ": " << run.text().size() << " bytes";
    EXPECT_TRUE(run.end && *run.end) << nameOf(flavor) << ": " << describe(run.end);
  }
}

// What ends an answer that is too long, or that keeps the connection busy
// without bringing any text.
TEST(ProviderClients, AnAnswerIsBoundedInSizeAndInTimeWithoutText) {
  using namespace std::chrono_literals;
  const std::string piece(1024, 'a');
  auto pieces = [&](Flavor flavor, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += delta(flavor, piece);
    return out;
  };
  const auto ok = Expected<void, LLMProviderError>();
  auto fails = [](LLMProviderError e) { return Expected<void, LLMProviderError>(unexpected(std::move(e))); };
  const std::string comment = ": keep-alive\n\n";
  const std::string anthropicPing = "event: ping\ndata: {\"type\": \"ping\"}\n\n";
  const std::string openAIRoleOnly = "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n";

  struct Case {
    const char* name;
    Flavor flavor;
    std::function<std::vector<std::string>(Flavor)> chunks;
    std::chrono::milliseconds pause;
    std::size_t textBytes;
    Expected<void, LLMProviderError> end;
  } cases[] = {
      {"exactly 512 KiB of text", Flavor::openai,
       [&](Flavor f) { return std::vector<std::string>{pieces(f, 512), endMarker(f)}; }, 0ms, 512 * 1024, ok},
      {"one byte more", Flavor::anthropic,
       [&](Flavor f) { return std::vector<std::string>{pieces(f, 512), delta(f, "b"), endMarker(f)}; }, 0ms,
       512 * 1024, fails(LLMProviderError::decoding("the answer exceeded 512 KiB"))},
      {"comments only after the first piece", Flavor::openai,
       [&](Flavor f) {
         std::vector<std::string> out{delta(f, "a")};
         out.insert(out.end(), 40, comment);
         return out;
       },
       25ms, 1, fails(LLMProviderError::network("no content for 300 ms"))},
      {"pings and empty deltas only", Flavor::anthropic,
       [&](Flavor f) {
         std::vector<std::string> out{delta(f, "a")};
         for (int i = 0; i < 20; ++i) out.insert(out.end(), {anthropicPing, delta(f, "")});
         return out;
       },
       25ms, 1, fails(LLMProviderError::network("no content for 300 ms"))},
      {"role-only deltas", Flavor::groq,
       [&](Flavor) { return std::vector<std::string>(40, openAIRoleOnly); }, 25ms, 0,
       fails(LLMProviderError::network("no content for 300 ms"))},
      {"slow text with comments between, never idle that long", Flavor::openai,
       [&](Flavor f) {
         std::vector<std::string> out;
         for (int i = 0; i < 10; ++i) out.insert(out.end(), {delta(f, "a"), comment, comment});
         out.push_back(endMarker(f));
         return out;
       },
       25ms, 10, ok},
  };
  for (const auto& c : cases) {
    ManualExecutor main;
    SubstituteLoaders substitute;
    substitute.stream.chunks = c.chunks(c.flavor);
    substitute.stream.pause = c.pause;
    substitute.stream.idleTimeout = 300ms;
    auto provider = makeProvider(c.flavor, main, substitute.loaders());
    auto run = runStream(*provider, main);
    EXPECT_EQ(run.text().size(), c.textBytes) << c.name;
    EXPECT_TRUE(run.end && *run.end == c.end) << c.name << ": " << describe(run.end);
  }
}

TEST(ProviderClients, DroppingTheStreamStopsTheTaskAndDeliversNothingMore) {
  for (Flavor flavor : kAllFlavors) {
    ManualExecutor main;
    SubstituteLoaders substitute;
    substitute.stream.chunks = {delta(flavor, "first"), delta(flavor, "second")};
    substitute.stream.holdOpen = true;
    auto provider = makeProvider(flavor, main, substitute.loaders());
    std::vector<std::string> pieces;
    bool ended = false;
    auto task = std::make_unique<LLMTask>(provider->rephrase(
        {"t", "p", std::nullopt}, "sk", {[&](std::string p) { pieces.push_back(p); }, [&](auto) { ended = true; }}));
    ASSERT_TRUE(main.runUntil([&] { return !pieces.empty(); })) << nameOf(flavor);
    // "second" may already be queued on the executor (or joined to the
    // first); dropping the handle must discard it too.
    auto text = [&] {
      std::string out;
      for (const auto& p : pieces) out += p;
      return out;
    };
    ASSERT_TRUE(testing::waitFor([&] { return main.pendingCount() > 0 || text() == "firstsecond"; }));
    std::size_t seen = pieces.size();
    task.reset();
    EXPECT_TRUE(substitute.sawStop()) << nameOf(flavor);
    main.runUntilIdle();
    EXPECT_EQ(pieces.size(), seen) << nameOf(flavor);
    EXPECT_TRUE(text() == "first" || text() == "firstsecond") << nameOf(flavor) << ": " << text();
    EXPECT_FALSE(ended) << nameOf(flavor);
  }
}

TEST(ProviderClients, TestConnectionCountsListedModels) {
  auto fails = [](LLMProviderError e) { return Expected<int, LLMProviderError>(unexpected(std::move(e))); };
  const std::string three = R"({"object":"list","data":[{"id":"a"},{"id":"b"},{"id":"c","owned_by":"x"}]})";
  struct Case {
    const char* name;
    Flavor flavor;
    std::vector<ScriptedData> answers;
    Expected<int, LLMProviderError> expected;
    std::vector<std::string> urls;
  } cases[] = {
      {"three models", Flavor::openai, {{200, three}}, 3, {"https://api.openai.com/v1/models"}},
      {"no data list",
       Flavor::groq,
       {{200, R"({"object":"list"})"}},
       fails(LLMProviderError::decoding("no \"data\" list in the model listing")),
       {"https://api.groq.com/openai/v1/models"}},
      {"an entry without id",
       Flavor::openai,
       {{200, R"({"data":[{"name":"a"}]})"}},
       fails(LLMProviderError::decoding("a listed model has no text \"id\"")),
       {"https://api.openai.com/v1/models"}},
      {"not JSON",
       Flavor::openai,
       {{200, "<html>"}},
       fails(LLMProviderError::decoding("the body is not JSON")),
       {"https://api.openai.com/v1/models"}},
      {"nested deeper than any listing",
       Flavor::openai,
       {{200, R"({"data":[{"id":"a"}],"x":)" + deeplyNested() + "}"}},
       fails(LLMProviderError::decoding("the body is not JSON")),
       {"https://api.openai.com/v1/models"}},
      {"text after the listing",
       Flavor::groq,
       {{200, three + std::string(1, '\0') + "{}"}},
       fails(LLMProviderError::decoding("the body is not JSON")),
       {"https://api.groq.com/openai/v1/models"}},
      {"500 carries its body",
       Flavor::openai,
       {{500, "upstream broke"}},
       fails(LLMProviderError::server(500, "upstream broke")),
       {"https://api.openai.com/v1/models"}},
      {"a body that is not UTF-8 gives an empty message",
       Flavor::groq,
       {{502, "bad \xFF"}},
       fails(LLMProviderError::server(502, "")),
       {"https://api.groq.com/openai/v1/models"}},
      {"403",
       Flavor::groq,
       {{403, "{}"}},
       fails(LLMProviderError::invalidAPIKey()),
       {"https://api.groq.com/openai/v1/models"}},
      {"429",
       Flavor::openai,
       {{429, "{}"}},
       fails(LLMProviderError::rateLimited()),
       {"https://api.openai.com/v1/models"}},
      {"transport failure",
       Flavor::openai,
       {ScriptedData::failure("no route")},
       fails(LLMProviderError::network("no route")),
       {"https://api.openai.com/v1/models"}},
      {"two models",
       Flavor::anthropic,
       {{200, R"({"data":[{"id":"a"},{"id":"b"}],"has_more":false})"}},
       2,
       {"https://api.anthropic.com/v1/models?limit=1000"}},
      {"every page counts",
       Flavor::anthropic,
       {{200, R"({"data":[{"id":"a"},{"id":"b/c"}],"has_more":true,"first_id":"a","last_id":"b/c"})"},
        {200, R"({"data":[{"id":"d"}],"has_more":false,"last_id":"d"})"}},
       3,
       {"https://api.anthropic.com/v1/models?limit=1000",
        "https://api.anthropic.com/v1/models?limit=1000&after_id=b%2Fc"}},
      {"a page that says more follow without naming the last",
       Flavor::anthropic,
       {{200, R"({"data":[{"id":"a"}],"has_more":true})"}},
       fails(LLMProviderError::decoding("a model page says more follow but names no last_id")),
       {"https://api.anthropic.com/v1/models?limit=1000"}},
      {"401",
       Flavor::anthropic,
       {{401, "{}"}},
       fails(LLMProviderError::invalidAPIKey()),
       {"https://api.anthropic.com/v1/models?limit=1000"}},
      {"529 carries its body",
       Flavor::anthropic,
       {{529, R"({"type":"error"})"}},
       fails(LLMProviderError::server(529, R"({"type":"error"})")),
       {"https://api.anthropic.com/v1/models?limit=1000"}},
  };
  for (const auto& c : cases) {
    ManualExecutor main;
    SubstituteLoaders substitute;
    substitute.data.assign(c.answers.begin(), c.answers.end());
    auto provider = makeProvider(c.flavor, main, substitute.loaders());
    auto result = runTest(*provider, main, " sk-2 ");
    EXPECT_TRUE(result == c.expected) << c.name << ": "
                                      << (result ? std::to_string(*result) : "error " + result.error().message);
    std::vector<std::string> urls;
    for (const auto& r : substitute.requests()) {
      urls.push_back(r.url);
      EXPECT_EQ(r.method, "GET") << c.name;
      EXPECT_TRUE(r.body.empty()) << c.name;
      Headers expected =
          c.flavor == Flavor::anthropic
              ? Headers{{"x-api-key", "sk-2"}, {"anthropic-version", "2023-06-01"}, {"Accept", "application/json"}}
              : Headers{{"Authorization", "Bearer sk-2"}, {"Accept", "application/json"}};
      EXPECT_EQ(r.headers, expected) << c.name;
    }
    EXPECT_EQ(urls, c.urls) << c.name;
  }
}

TEST(ProviderClients, BaseAddressesJoinWithOneSlash) {
  ManualExecutor main;
  SubstituteLoaders substitute;
  substitute.stream.chunks = {kOpenAIDone};
  OpenAIProvider provider(main, substitute.loaders(), "m", "http://127.0.0.1:9/v1/");
  runStream(provider, main);
  ASSERT_EQ(substitute.requests().size(), 1u);
  EXPECT_EQ(substitute.requests()[0].url, "http://127.0.0.1:9/v1/chat/completions");
}

}  // namespace
}  // namespace quendrix

// The provider clients over the libcurl loaders, against a loopback server
// (a Python child started here and stopped by PID) that speaks each
// provider's wire format.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ManualExecutor.h"
#include "Platform/Curl/CurlLLMLoaders.h"
#include "QuendrixCore/Rephrase/AnthropicProvider.h"
#include "QuendrixCore/Rephrase/GroqProvider.h"
#include "QuendrixCore/Rephrase/OpenAIProvider.h"
#include "ProviderRuns.h"
#include "TempDir.h"

namespace quendrix {
namespace {

using testing::ChildProcess;
using testing::ManualExecutor;
using testing::TempDir;
using testing::StreamRun;
using testing::describe;
using namespace std::chrono_literals;

constexpr auto kIdleTimeout = 600ms;

// One server process; its report descriptor carries "port N" and then event
// lines such as "closed /v1/messages". The provider server by default, or
// another script (the proxy).
class WireServer {
 public:
  explicit WireServer(std::vector<std::string> extraArguments = {}, std::string script = LLM_WIRE_SERVER) {
    std::vector<std::string> argv = {"/usr/bin/python3", script};
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    testing::ProcessOptions options;
    options.reportFd = 3;
    options.logFile = (logDir_ / "server.log").string();
    process_ = std::make_unique<ChildProcess>(argv, options);
    std::string line = process_->readLine();
    if (line.rfind("port ", 0) == 0) port_ = std::stoi(line.substr(5));
  }
  ~WireServer() { process_->stop(); }

  int port() const { return port_; }
  std::string nextEvent(std::chrono::milliseconds timeout) { return process_->readLine(timeout); }
  std::string log() const {
    std::string out;
    testing::runCommand({"cat", (logDir_ / "server.log").string()}, &out);
    return out;
  }

 private:
  TempDir logDir_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

enum class Flavor { openai, groq, anthropic };
constexpr Flavor kAllFlavors[] = {Flavor::openai, Flavor::groq, Flavor::anthropic};
const char* nameOf(Flavor f) { return f == Flavor::openai ? "openai" : f == Flavor::groq ? "groq" : "anthropic"; }

std::unique_ptr<LLMProvider> makeProvider(Flavor flavor, Executor& main, LLMLoaders loaders, const std::string& origin,
                                          const std::string& prefix = "") {
  switch (flavor) {
    case Flavor::openai:
      return std::make_unique<OpenAIProvider>(main, std::move(loaders), "gpt-4o-mini", origin + prefix + "/v1");
    case Flavor::groq:
      return std::make_unique<GroqProvider>(main, std::move(loaders), "llama-3.3-70b-versatile",
                                            origin + prefix + "/openai/v1");
    case Flavor::anthropic:
      return std::make_unique<AnthropicProvider>(main, std::move(loaders), "claude-sonnet-4-20250514",
                                                 origin + prefix + "/v1");
  }
  return nullptr;
}

LLMLoaders loopbackLoaders(CurlLLMLoaderOptions options = {}) {
  options.allowPlainHttpToLoopback = true;
  options.idleTimeout = kIdleTimeout;
  return CurlLLMLoaders::make(options);
}

StreamRun runStream(const LLMProvider& provider, ManualExecutor& main, const std::string& message,
                    const std::string& key = "good-key") {
  return testing::runRephraseToEnd(provider, main, {message, "Rephrase politely.", std::nullopt}, key, testing::kMustHappenWithin);
}

Expected<int, LLMProviderError> runTest(const LLMProvider& provider, ManualExecutor& main, const std::string& key) {
  return testing::runConnectionTest(provider, main, key, testing::kMustHappenWithin);
}

// A throwaway certificate for 127.0.0.1.
bool makeCertificate(const std::string& cert, const std::string& key) {
  return testing::runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                              "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out",
                              cert}) == 0;
}

class CurlLLMLoaders_ : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(server_.port(), 0) << "the wire server did not start: " << server_.log(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  WireServer server_;
  ManualExecutor main_;
};

TEST_F(CurlLLMLoaders_, StreamsEachProvidersAnswer) {
  struct Case {
    const char* message;
    std::string text;
    bool whole;
    std::string failure;  // how the network failure's description starts
  } cases[] = {
      {"hello", "Hello", true, ""},
      // Longer in total than the idle time-out, but never idle that long.
      {"slow", "one two three four five six", true, ""},
      // One piece, then silence: the idle time-out ends it.
      {"stall", "only", false, "no data for 600 ms"},
      // One piece, then keep-alive comments only: stalled all the same.
      {"keep-alive", "only", false, "no content for 600 ms"},
      // The server drops the connection in the middle of the body: a
      // transport failure, not a clean end.
      {"cut", "part", false, "Transferred a partial file"},
      // A body that ends cleanly but without the provider's end marker.
      {"no-marker", "whole?", false, "the answer ended before its end marker"},
      // An informational head (103) before the answer's own head.
      {"early-hints", "Hello", true, ""},
  };
  for (Flavor flavor : kAllFlavors) {
    auto provider = makeProvider(flavor, main_, loopbackLoaders(), origin());
    for (const auto& c : cases) {
      auto run = runStream(*provider, main_, c.message);
      EXPECT_EQ(run.text(), c.text) << nameOf(flavor) << " " << c.message;
      ASSERT_TRUE(run.end) << nameOf(flavor) << " " << c.message;
      if (c.whole) {
        EXPECT_TRUE(*run.end) << nameOf(flavor) << " " << c.message << ": " << describe(run.end);
      } else {
        EXPECT_TRUE(!*run.end && run.end->error().kind == LLMProviderError::Kind::network &&
                    run.end->error().message.rfind(c.failure, 0) == 0)
            << nameOf(flavor) << " " << c.message << ": " << describe(run.end);
      }
    }
  }
}

TEST_F(CurlLLMLoaders_, MapsFailingAnswers) {
  struct Case {
    const char* message;
    const char* key;
    LLMProviderError expected;
  } cases[] = {
      {"hello", "bad-key", LLMProviderError::invalidAPIKey()},
      {"rate", "good-key", LLMProviderError::rateLimited()},
      {"boom", "good-key", LLMProviderError::server(500, "")},
      {"json", "good-key", LLMProviderError::decoding("the answer is not an event stream")},
      {"error-event", "good-key", LLMProviderError::server(200, "")},
  };
  for (Flavor flavor : kAllFlavors) {
    auto provider = makeProvider(flavor, main_, loopbackLoaders(), origin());
    for (const auto& c : cases) {
      auto run = runStream(*provider, main_, c.message, c.key);
      EXPECT_TRUE(run.end && !*run.end && run.end->error() == c.expected)
          << nameOf(flavor) << " " << c.message << ": " << describe(run.end);
    }
  }
}

TEST_F(CurlLLMLoaders_, TestsConnectionsAgainstTheModelListings) {
  auto fails = [](LLMProviderError e) { return Expected<int, LLMProviderError>(unexpected(std::move(e))); };
  struct Case {
    const char* key;
    Expected<int, LLMProviderError> expected;
  } cases[] = {
      // Anthropic's listing comes in pages of two here; all five count.
      {"good-key", 5},
      {"bad-key", fails(LLMProviderError::invalidAPIKey())},
      {"good-429", fails(LLMProviderError::rateLimited())},
      {"good-500", fails(LLMProviderError::server(500, "upstream exploded"))},
  };
  for (Flavor flavor : kAllFlavors) {
    auto provider = makeProvider(flavor, main_, loopbackLoaders(), origin());
    for (const auto& c : cases) {
      auto result = runTest(*provider, main_, c.key);
      EXPECT_TRUE(result == c.expected) << nameOf(flavor) << " " << c.key << ": "
                                        << (result ? std::to_string(*result) : result.error().message);
    }
  }
}

TEST_F(CurlLLMLoaders_, CapsAWholeBody) {
  CurlLLMLoaderOptions options;
  options.maximumBodyBytes = 1024;
  auto provider = makeProvider(Flavor::openai, main_, loopbackLoaders(options), origin());
  auto result = runTest(*provider, main_, "good-big");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, LLMProviderError::Kind::network) << result.error().message;
  EXPECT_EQ(*runTest(*provider, main_, "good-key"), 5);
}

TEST_F(CurlLLMLoaders_, NeverFollowsARedirect) {
  for (Flavor flavor : kAllFlavors) {
    auto provider = makeProvider(flavor, main_, loopbackLoaders(), origin(), "/moved");
    auto listing = runTest(*provider, main_, "good-key");
    EXPECT_TRUE(!listing && listing.error() == LLMProviderError::server(302, "")) << nameOf(flavor);
    auto run = runStream(*provider, main_, "hello");
    EXPECT_TRUE(run.pieces.empty()) << nameOf(flavor);
    EXPECT_TRUE(run.end && !*run.end && run.end->error() == LLMProviderError::server(302, ""))
        << nameOf(flavor) << ": " << describe(run.end);
  }
}

TEST_F(CurlLLMLoaders_, DroppingTheStreamClosesTheConnection) {
  for (Flavor flavor : kAllFlavors) {
    std::vector<std::string> pieces;
    bool ended = false;
    // The server holds the stream open after the first piece, far longer
    // than this test waits; only our side can end it.
    CurlLLMLoaderOptions patient;
    patient.allowPlainHttpToLoopback = true;
    auto holding = makeProvider(flavor, main_, CurlLLMLoaders::make(patient), origin());
    auto task = std::make_unique<LLMTask>(
        holding->rephrase({"hold", "p", std::nullopt}, "good-key",
                          {[&](std::string p) { pieces.push_back(std::move(p)); }, [&](auto) { ended = true; }}));
    ASSERT_TRUE(main_.runUntil([&] { return !pieces.empty(); })) << nameOf(flavor);
    task.reset();
    std::string event = server_.nextEvent(testing::kMustHappenWithin);
    EXPECT_EQ(event.rfind("closed ", 0), 0u) << nameOf(flavor) << ": '" << event << "'";
    main_.runUntilIdle();
    EXPECT_EQ(pieces, std::vector<std::string>{"first"}) << nameOf(flavor);
    EXPECT_FALSE(ended) << nameOf(flavor);
  }
}

TEST_F(CurlLLMLoaders_, DroppingTheStreamBeforeAnyAnswerClosesTheConnection) {
  CurlLLMLoaderOptions patient;
  patient.allowPlainHttpToLoopback = true;
  auto provider = makeProvider(Flavor::anthropic, main_, CurlLLMLoaders::make(patient), origin());
  bool called = false;
  auto task = std::make_unique<LLMTask>(provider->rephrase(
      {"mute", "p", std::nullopt}, "good-key", {[&](std::string) { called = true; }, [&](auto) { called = true; }}));
  ASSERT_EQ(server_.nextEvent(testing::kMustHappenWithin), "received /v1/messages");
  // The loader is still waiting for the response head.
  task.reset();
  EXPECT_EQ(server_.nextEvent(testing::kMustHappenWithin), "closed /v1/messages");
  main_.runUntilIdle();
  EXPECT_FALSE(called);
}

TEST(CurlLLMLoaders, RefusesPlainHttpUnlessAllowedForLoopback) {
  ManualExecutor main;
  auto standard = makeProvider(Flavor::openai, main, CurlLLMLoaders::standard(), "http://127.0.0.1:9");
  auto run = runStream(*standard, main, "hello");
  EXPECT_TRUE(run.end && !*run.end && run.end->error() == LLMProviderError::network("only https addresses are allowed"))
      << describe(run.end);

  // The test switch opens plain http to 127.0.0.1 only.
  auto elsewhere = makeProvider(Flavor::openai, main, loopbackLoaders(), "http://localhost:9");
  auto refused = runStream(*elsewhere, main, "hello");
  EXPECT_TRUE(refused.end && !*refused.end &&
              refused.end->error() == LLMProviderError::network("only https addresses are allowed"))
      << describe(refused.end);
}

TEST(CurlLLMLoaders, SpeaksHttpsAndVerifiesTheCertificate) {
  TempDir dir;
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  ASSERT_TRUE(makeCertificate(cert, key));
  WireServer server({cert, key});
  ASSERT_NE(server.port(), 0) << server.log();
  const std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
  ManualExecutor main;

  CurlLLMLoaderOptions trusting;
  trusting.trustedCertificatesFile = cert;
  trusting.idleTimeout = kIdleTimeout;
  for (Flavor flavor : kAllFlavors) {
    auto provider = makeProvider(flavor, main, CurlLLMLoaders::make(trusting), origin);
    auto run = runStream(*provider, main, "hello");
    EXPECT_EQ(run.text(), "Hello") << nameOf(flavor);
    EXPECT_TRUE(run.end && *run.end) << nameOf(flavor) << ": " << describe(run.end);
  }
  auto trustingProvider = makeProvider(Flavor::anthropic, main, CurlLLMLoaders::make(trusting), origin);
  EXPECT_EQ(*runTest(*trustingProvider, main, "good-key"), 5);

  // The system's store does not know the throwaway certificate.
  auto provider = makeProvider(Flavor::openai, main, CurlLLMLoaders::standard(), origin);
  auto run = runStream(*provider, main, "hello");
  EXPECT_TRUE(run.pieces.empty());
  EXPECT_TRUE(run.end && !*run.end && run.end->error().kind == LLMProviderError::Kind::network) << describe(run.end);
}

// The proxy variables libcurl reads, set for one test and put back after.
class ProxyEnvironment {
 public:
  ProxyEnvironment() {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  ~ProxyEnvironment() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  void useHttpsProxy(const std::string& url) { ::setenv("https_proxy", url.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                                           "NO_PROXY"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Company networks reach the providers through an HTTPS proxy (https_proxy):
// only the provider's own head counts, never the proxy's reply to CONNECT,
// and a proxy that wants credentials is a clear failure.
TEST(CurlLLMLoaders, WorkThroughAnHttpsProxy) {
  TempDir dir;
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  ASSERT_TRUE(makeCertificate(cert, key));
  WireServer server({cert, key});
  WireServer proxy({}, CONNECT_PROXY);
  WireServer guardedProxy({"user:secret"}, CONNECT_PROXY);
  ASSERT_TRUE(server.port() != 0 && proxy.port() != 0 && guardedProxy.port() != 0)
      << server.log() << proxy.log() << guardedProxy.log();
  const std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
  const std::string tunnel = "tunnel 127.0.0.1:" + std::to_string(server.port());
  ManualExecutor main;
  CurlLLMLoaderOptions trusting;
  trusting.trustedCertificatesFile = cert;
  trusting.idleTimeout = 5s;
  ProxyEnvironment environment;

  struct Case {
    const char* name;
    std::string proxyURL;
    std::string event;  // what the proxy reports for each request
    bool works;
  } cases[] = {
      {"open proxy", "http://127.0.0.1:" + std::to_string(proxy.port()), tunnel, true},
      {"proxy with the right credentials", "http://user:secret@127.0.0.1:" + std::to_string(guardedProxy.port()),
       tunnel, true},
      {"proxy without credentials", "http://127.0.0.1:" + std::to_string(guardedProxy.port()), "refused 407", false},
      {"proxy with wrong credentials", "http://user:wrong@127.0.0.1:" + std::to_string(guardedProxy.port()),
       "refused 407", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    environment.useHttpsProxy(c.proxyURL);
    WireServer& used = c.proxyURL.find(std::to_string(proxy.port())) != std::string::npos ? proxy : guardedProxy;
    for (Flavor flavor : kAllFlavors) {
      auto provider = makeProvider(flavor, main, CurlLLMLoaders::make(trusting), origin);
      auto run = runStream(*provider, main, "hello");
      EXPECT_EQ(used.nextEvent(testing::kMustHappenWithin), c.event) << nameOf(flavor);
      auto listing = runTest(*provider, main, "good-key");
      // Anthropic's listing comes in three pages here, each its own request.
      const int listingRequests = flavor == Flavor::anthropic && c.works ? 3 : 1;
      for (int i = 0; i < listingRequests; ++i) EXPECT_EQ(used.nextEvent(testing::kMustHappenWithin), c.event) << nameOf(flavor);
      if (c.works) {
        EXPECT_EQ(run.text(), "Hello") << nameOf(flavor);
        EXPECT_TRUE(run.end && *run.end) << nameOf(flavor) << ": " << describe(run.end);
        EXPECT_TRUE(listing && *listing == 5) << nameOf(flavor) << ": " << (listing ? "" : listing.error().message);
        continue;
      }
      // Refused at the proxy: a transport failure that names the proxy's
      // status, streamed or not.
      EXPECT_TRUE(run.pieces.empty()) << nameOf(flavor);
      const std::string expected = "the proxy refused the tunnel with HTTP 407 (proxy authentication failed)";
      EXPECT_TRUE(run.end && !*run.end && run.end->error() == LLMProviderError::network(expected))
          << nameOf(flavor) << ": " << describe(run.end);
      EXPECT_TRUE(!listing && listing.error() == LLMProviderError::network(expected))
          << nameOf(flavor) << ": " << (listing ? "works" : listing.error().message);
    }
  }
}

}  // namespace
}  // namespace quendrix

// One real rephrase: the pipeline with the curl loaders against the loopback
// server that speaks the providers' wire format, typing back through the real
// AT-SPI/XTest backend into a GTK 3 field on a private desktop; and the guard
// that types nothing when focus moved while the answer was on its way.

#include <gtest/gtest.h>

#include "App/Bridge/RephrasePipeline.h"
#include "AppTestDoubles.h"
#include "ChildProcess.h"
#include "DesktopSession.h"
#include "ManualExecutor.h"
#include "Platform/Curl/CurlLLMLoaders.h"
#include "Platform/X11Typing/AtspiXTestTextInjectorBackend.h"

namespace quendrix {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class RephraseEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop_.ok()) << desktop_.failure();
    desktop_.exportToThisProcess();
    backend_ = std::make_unique<AtspiXTestTextInjectorBackend>();
    injector_ = std::make_unique<TextInjector>(TypingConfiguration::defaults(), *backend_);
    ProcessOptions serverOptions;
    serverOptions.reportFd = 3;
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/python3", LLM_WIRE_SERVER},
                                             serverOptions);
    const std::string port = server_->readLine(15s);
    ASSERT_EQ(port.rfind("port ", 0), 0u);
    const std::string origin = "http://127.0.0.1:" + port.substr(5);

    ProcessOptions options;
    options.environment = desktop_.environment();
    options.environment["QUENDRIX_ECHO_TEXT"] = "1";
    options.reportFd = 3;
    field_ = std::make_unique<ChildProcess>(std::vector<std::string>{QUENDRIX_GTK3_TARGET}, options);
    const std::string window = field_->readLine();
    ASSERT_FALSE(window.empty());
    ASSERT_EQ(runCommand({"xdotool", "windowfocus", "--sync", window}, nullptr, desktop_.environment()), 0);

    AppViewModel& model = state_.make();
    model.storeAPIKey("good-key", LLMProviderID::openai);
    state_.settleKeys();
    RephraseSettings settings;
    settings.provider = LLMProviderID::openai;
    model.setRephraseSettings(settings);
    CurlLLMLoaderOptions loaderOptions;
    loaderOptions.allowPlainHttpToLoopback = true;
    RephrasePipeline::ProviderAddresses addresses{origin + "/openai/v1", origin + "/v1", origin + "/v1"};
    pipeline_ = std::make_unique<RephrasePipeline>(
        model, *injector_,
        RephrasePipeline::defaultProviderFactory(main_, CurlLLMLoaders::make(loaderOptions), addresses));
  }
  void TearDown() override { server_->stop(); }

  AppViewModel& model() { return *state_.viewModel; }

  // Types `text` as a dictation would have, and remembers it as typed.
  void dictated(const std::string& text) {
    auto typed = injector_->inject(text);
    ASSERT_TRUE(typed) << injectionErrorName(typed.error());
    model().setLastEmittedText(text);
  }

  bool fieldShows(const std::string& expected) {
    for (;;) {
      const std::string line = field_->readLine(3s);
      if (line.empty()) return last_ == expected;
      if (line.rfind("text:", 0) == 0) last_ = line.substr(5);
      if (last_ == expected) return true;
    }
  }

  void rephrase(const std::function<void()>& whileWaiting = {}) {
    bool ended = false;
    pipeline_->rephraseLast([&] { ended = true; });
    if (whileWaiting) whileWaiting();
    ASSERT_TRUE(main_.runUntil([&] { return ended; }));
  }

  DesktopSession desktop_{DesktopOptions{.accessibility = true}};
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> field_;
  ManualExecutor main_;
  AppStateFixture state_{main_};
  // Made once this process has the private desktop's DISPLAY.
  std::unique_ptr<AtspiXTestTextInjectorBackend> backend_;
  std::unique_ptr<TextInjector> injector_;
  std::unique_ptr<RephrasePipeline> pipeline_;
  std::string last_;
};

// One test: the accessibility library reaches one bus per process.
TEST_F(RephraseEndToEnd, TheAnswerReplacesTheDictatedTextUnlessFocusMovedMeanwhile) {
  dictated("hello");  // the wire server answers "Hello" to "hello"
  ASSERT_TRUE(fieldShows("hello"));
  rephrase();
  EXPECT_EQ(model().rephraseState(), RephraseState::idle()) << model().rephraseState().label();
  EXPECT_TRUE(fieldShows("Hello")) << last_;
  EXPECT_EQ(model().lastEmittedText(), "Hello");

  dictated("slow");  // answered over about a second
  ASSERT_TRUE(fieldShows("Helloslow"));
  rephrase([&] { ASSERT_EQ(runCommand({"xdotool", "key", "Tab"}, nullptr, desktop_.environment()), 0); });
  EXPECT_EQ(model().rephraseState(), RephraseState::error(rephraseText::focusMoved))
      << model().rephraseState().label();
  EXPECT_TRUE(fieldShows("Helloslow")) << last_;
  EXPECT_EQ(model().lastEmittedText(), "slow");
}

}  // namespace
}  // namespace quendrix

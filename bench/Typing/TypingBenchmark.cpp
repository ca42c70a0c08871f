// Time to put 200 characters of mixed text into a real Qt 6 line edit, by
// the accessibility insert and by synthetic keystrokes, measured until the
// field reads back the whole text. Runs its own Xvfb, D-Bus session and
// AT-SPI bus.

#include <benchmark/benchmark.h>

#include <memory>

#include "AtspiProbe.h"
#include "ChildProcess.h"
#include "DesktopSession.h"
#include "Platform/X11Typing/AtspiXTestTextInjectorBackend.h"
#include "QuendrixCore/Support/Unicode.h"
#include "QuendrixCore/Typing/TextInjector.h"

namespace {

using namespace quendrix;
using namespace quendrix::testing;

struct QtField {
  std::unique_ptr<DesktopSession> session;
  std::unique_ptr<ChildProcess> target;
  _AtspiAccessible* field = nullptr;
  std::unique_ptr<AtspiXTestTextInjectorBackend> backend;
  std::string failure;

  QtField() {
    session = std::make_unique<DesktopSession>(DesktopOptions{.accessibility = true});
    if (!session->ok()) {
      failure = session->failure();
      return;
    }
    session->exportToThisProcess();
    if (!AtspiProbe::connect()) {
      failure = "no accessibility bus";
      return;
    }
    ProcessOptions options;
    options.environment = session->environment();
    options.environment["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
    options.environment["QT_QPA_PLATFORM"] = "xcb";
    options.reportFd = 3;
    target = std::make_unique<ChildProcess>(std::vector<std::string>{QUENDRIX_QT6_TARGET}, options);
    const std::string window = target->readLine(std::chrono::seconds(15));
    auto entries = AtspiProbe::entriesOf(target->pid());
    if (window.empty() || entries.empty()) {
      failure = "the Qt target did not come up";
      return;
    }
    field = entries.front();
    runCommand({"xdotool", "windowfocus", "--sync", window}, nullptr, session->environment());
    AtspiProbe::grabFocus(field);
    waitFor([&] { return AtspiProbe::focused(field); }, std::chrono::seconds(5));
    backend = std::make_unique<AtspiXTestTextInjectorBackend>();
  }
};

QtField& qtField() {
  static QtField instance;
  return instance;
}

std::string mixedText(std::size_t characters) {
  const std::string phrase = "Quendrix types caf\u00e9 \u2013 na\u00efve \U0001F600 \u00df\u00f8\u20ac, then 42 words. ";
  std::string text;
  while (text::graphemeCount(text) < characters) text += phrase;
  return std::string(text::prefixGraphemes(text, characters));
}

void typeInto(benchmark::State& state, bool preferAccessibility) {
  QtField& qt = qtField();
  if (!qt.failure.empty()) {
    state.SkipWithError(qt.failure.c_str());
    return;
  }
  const std::string text = mixedText(200);
  TextInjector injector({TypingConfiguration::defaults().interEventDelaySeconds, preferAccessibility}, *qt.backend);
  for (auto _ : state) {
    state.PauseTiming();
    AtspiProbe::setText(qt.field, "");
    waitFor([&] { return AtspiProbe::text(qt.field).empty(); }, std::chrono::seconds(5));
    state.ResumeTiming();
    auto path = injector.inject(text);
    const bool arrived =
        waitFor([&] { return AtspiProbe::text(qt.field) == text; }, std::chrono::seconds(10));
    if (!path || !arrived) {
      state.SkipWithError("the field did not receive the text");
      return;
    }
  }
  state.counters["characters"] = 200;
}

void BM_AccessibilityInsert200(benchmark::State& state) { typeInto(state, true); }
void BM_Keystrokes200(benchmark::State& state) { typeInto(state, false); }

BENCHMARK(BM_AccessibilityInsert200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_Keystrokes200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

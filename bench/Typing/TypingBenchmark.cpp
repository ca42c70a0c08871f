// Time to put 200 characters of mixed text into real applications (our Qt 6
// and GTK 3 windows, KWrite, gnome-text-editor, Geany, AbiWord, Chromium with
// a local page, LibreOffice Writer, xterm), by the accessibility insert and by
// synthetic keystrokes, measured until the field reads back the whole text
// (AbiWord's read includes saving its document; xterm's, ending the line and
// the program in it writing the line to a file). Keys are timed with the "us"
// layout and with "us,ru" and its Russian group active, where every Latin
// letter goes on a spare keycode. Runs its own Xvfb, D-Bus session and AT-SPI
// bus. Chromium offers no accessibility insert, so both of its paths are keys.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <thread>

#include "AtspiProbe.h"
#include "ChildProcess.h"
#include "DesktopSession.h"
#include "KeyboardGroup.h"
#include "Platform/X11Typing/AtspiXTestTextInjectorBackend.h"
#include "QuendrixCore/Support/Unicode.h"
#include "QuendrixCore/Typing/TextInjector.h"
#include "RealApplications.h"

namespace {

using namespace quendrix;
using namespace quendrix::testing;

struct Desktop {
  std::unique_ptr<DesktopSession> session;
  std::string failure;
  std::map<std::string, std::unique_ptr<Application>> applications;
  std::unique_ptr<AtspiXTestTextInjectorBackend> backend;

  Desktop() {
    session = std::make_unique<DesktopSession>(DesktopOptions{.accessibility = true});
    if (!session->ok()) {
      failure = session->failure();
      return;
    }
    session->exportToThisProcess();
    if (!AtspiProbe::connect()) failure = "no accessibility bus";
    backend = std::make_unique<AtspiXTestTextInjectorBackend>();
  }

  // One application at a time: the previous one is stopped first, so that
  // each gets the keyboard focus and the machine to itself.
  Application* application(const std::string& name, std::string* error) {
    auto it = applications.find(name);
    if (it != applications.end()) return it->second.get();
    applications.clear();
    auto app = startApplication(name, *session, error);
    if (!app) return nullptr;
    return (applications[name] = std::move(app)).get();
  }
};

Desktop& desktop() {
  static Desktop instance;
  return instance;
}

// KWrite takes no accessibility edit and drops emoji typed as keys: its
// text has a sign in place of the emoji.
std::string mixedText(std::size_t characters, bool emoji) {
  const std::string phrase = std::string("Quendrix types caf\u00e9 \u2013 na\u00efve ") +
                             (emoji ? "\U0001F600" : "\u00a7") + " \u00df\u00f8\u20ac, then 42 words. ";
  std::string text;
  while (text::graphemeCount(text) < characters) text += phrase;
  return std::string(text::prefixGraphemes(text, characters));
}

// Empties the field with the application's own select-all and delete.
bool emptyField(Application& app) {
  runCommand({"xdotool", "key", "ctrl+a", "BackSpace"}, nullptr, desktop().session->environment());
  return waitFor([&] { return app.quickFieldText().empty(); }, std::chrono::seconds(5));
}

bool readsBack(Application& app, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (app.quickFieldText() == text) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void typeInto(benchmark::State& state, const std::string& name, bool preferAccessibility, const std::string& layouts,
              int group) {
  Desktop& d = desktop();
  std::string error = d.failure;
  Application* app = error.empty() ? d.application(name, &error) : nullptr;
  if (!app) {
    state.SkipWithError(error.c_str());
    return;
  }
  if (!useKeyboardLayouts(layouts, group, d.session->environment())) {
    state.SkipWithError(("cannot switch the keyboard to " + layouts).c_str());
    return;
  }
  const std::string text = mixedText(200, name != "kwrite");
  TextInjector injector({TypingConfiguration::defaults().interEventDelaySeconds, preferAccessibility}, *d.backend);
  for (auto _ : state) {
    state.PauseTiming();
    // A terminal's program writes each line it gets after the ones before.
    const std::string before = app->lineBased() ? app->fieldText() : "";
    const bool empty = app->lineBased() || emptyField(*app);
    state.ResumeTiming();
    auto path = injector.inject(text);
    const bool arrived = app->lineBased()
                             ? app->finishLine(injector) && readsBack(*app, (before.empty() ? "" : before + "\n") + text)
                             : readsBack(*app, text);
    if (!empty || !path || !arrived) {
      state.SkipWithError(("the field did not receive the text; it holds: " + app->quickFieldText()).c_str());
      return;
    }
  }
  state.counters["characters"] = 200;
}

void registerAll() {
  struct Variant {
    const char* label;
    bool accessibility;
    const char* layouts;
    int group;
  };
  const Variant variants[] = {
      {"accessibility", true, "us", 0}, {"keys", false, "us", 0}, {"keys-us,ru-group2", false, "us,ru", 1}};
  for (const char* app :
       {"qt6", "gtk3", "kwrite", "gnome_text_editor", "geany", "abiword", "chromium", "writer", "xterm"}) {
    for (const auto& v : variants) {
      // No accessibility edit there.
      const std::string appName(app);
      if (v.accessibility && (appName == "kwrite" || appName == "abiword" || appName == "xterm")) continue;
      const std::string name = std::string("Type200/") + app + "/" + v.label;
      benchmark::RegisterBenchmark(name.c_str(), [app = std::string(app), v](benchmark::State& s) {
        typeInto(s, app, v.accessibility, v.layouts, v.group);
      })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(v.accessibility ? 10 : 5);
    }
  }
}

const int kRegistered = (registerAll(), 0);

}  // namespace

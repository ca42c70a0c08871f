// Toggle mode end to end: the real composition root in this process (the
// hotkey mode lives in memory and is set here, as the popover would), on the
// private desktop of EndToEndDesktop.h. One tap starts, a release does
// nothing, the next tap finishes and types.

#include <QCoreApplication>
#include <cstdlib>

#include "App/AppContainer.h"
#include "App/QtMainExecutor.h"
#include "App/State/AppViewModel.h"
#include "EndToEndDesktop.h"

namespace quendrix {
namespace {

using namespace testing;

TEST_F(DictationEndToEnd, ToggleModeStartsOnOneTapAndFinishesOnTheNext) {
  storeSettings(StreamingMode::off);
  for (const auto& [key, value] : environment_) ::setenv(key.c_str(), value.c_str(), 1);
  int argc = 1;
  char name[] = "ToggleEndToEndTest";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  QtMainExecutor main;
  AppContainer container(main);
  AppViewModel& state = container.viewModel();
  state.setHotkeySettings({HotkeyMode::toggle});
  auto pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); };
  auto pumpUntil = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) pump();
    return done();
  };

  keyboard_->tap(kHotkey);
  ASSERT_TRUE(pumpUntil([&] { return state.dictationState() == DictationState::recording(); }));
  ASSERT_EQ(audio_.playIntoMicrophone(shared().speech), 0);
  const auto settleUntil = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < settleUntil) pump();
  EXPECT_EQ(state.dictationState(), DictationState::recording());  // the release of the tap did nothing

  keyboard_->tap(kHotkey);
  const std::string expected = replaceWord(shared().toolTranscript, "dictation", "Quendrix");
  EXPECT_TRUE(fieldShows(expected, testing::kMustHappenWithin, pump)) << "field showed: " << (seen_.empty() ? "" : seen_.back());
  EXPECT_TRUE(pumpUntil([&] { return state.dictationState() == DictationState::idle(); }))
      << state.dictationState().label();
  EXPECT_EQ(state.lastEmittedText(), expected);
}

}  // namespace
}  // namespace quendrix

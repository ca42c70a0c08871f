#pragma once
// The dictation coordinator's test fixture: the coordinator over an
// in-memory microphone, a scripted engine and a simulated text field, on the
// manual executor, with what the system log got.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "App/State/DictationCoordinator.h"
#include "AppTestDoubles.h"
#include "ManualExecutor.h"
#include "QuendrixCore/Support/SystemLog.h"
#include "ScriptedAudioCapture.h"
#include "ScriptedTranscriptionEngine.h"
#include "SimulatedFieldBackend.h"

namespace quendrix {

inline void PrintTo(const DictationState& state, std::ostream* out) { *out << state.label(); }

namespace testing {

inline const std::vector<float> kSpeech(16000, 0.5f);   // a second, loud enough to count as voiced
inline const std::vector<float> kSilence(16000, 0.0f);  // a second of nothing
inline constexpr auto kPump = std::chrono::milliseconds(1);

class DictationCoordinatorTest : public ::testing::Test {
 public:
  DictationCoordinatorTest() {
    setSystemLogObserverForTesting([this](std::string_view line) { systemLog.emplace_back(line); });
  }
  ~DictationCoordinatorTest() override { setSystemLogObserverForTesting({}); }

  // Builds the coordinator once the permissions say `microphone`.
  void start(PermissionStatus microphone = PermissionStatus::granted, StreamingMode mode = StreamingMode::off) {
    state.probes->microphone = microphone;
    AppViewModel& model = state.make();
    state.permissions.start();
    ASSERT_TRUE(main.runUntil([&] { return state.permissions.microphone() == microphone; }));
    model.setStreamingMode(mode, model.activeProfileID());
    coordinator = std::make_unique<DictationCoordinator>(main, model, audio, engine, injector, state.permissions,
                                                         EnergyVAD(16000, 20, 0.0015f, 250), kPump);
  }
  AppViewModel& model() { return *state.viewModel; }

  void press() { coordinator->hotkeyPressed(HotkeyName::pushToTalk); }
  void release() { coordinator->hotkeyReleased(HotkeyName::pushToTalk); }
  // Runs everything posted until no finish is under way.
  void settle() {
    ASSERT_TRUE(main.runUntil([&] { return !coordinator->isBusy() || audio.isRecording(); }));
    main.runUntilIdle();
  }
  // Lets every held engine operation go until no finish is under way.
  void settleReleasingHeld() {
    ASSERT_TRUE(main.runUntil([&] {
      while (!engine.held.empty()) engine.release();
      return !coordinator->isBusy();
    }));
  }
  void settleFinishes() { ASSERT_TRUE(main.runUntil([&] { return finishesDone(); })); }
  bool finishesDone() {
    main.runUntilIdle();
    return !coordinator->isBusy() || (audio.isRecording() && engine.held.empty());
  }
  // One pump pass after the first.
  void nextPass() {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // past the live typer's debounce
    main.advance(kPump);
  }
  bool logged(std::string_view fragment) const {
    for (const auto& line : systemLog)
      if (line.find(fragment) != std::string::npos) return true;
    return false;
  }
  // A live dictation whose first partial, "hello ", is in the field; the
  // engine's later partials and final transcript go on from it.
  void pressWithFirstPartialTyped() {
    engine.partials = {"hello wor", "hello world and"};
    engine.transcripts.push_back(std::string("hello world and more"));
    press();
    audio.append(kSpeech);
    main.runUntilIdle();
  }
  void dictate(std::string transcript, const std::vector<float>& samples = kSpeech) {
    engine.transcripts.push_back(std::move(transcript));
    press();
    audio.append(samples);
    release();
    settle();
  }

  ManualExecutor main;
  testing::AppStateFixture state{main};
  ScriptedAudioCapture audio{main};
  ScriptedTranscriptionEngine engine{main};
  SimulatedFieldBackend field;
  TextInjector injector{TypingConfiguration{0, true}, field};
  std::unique_ptr<DictationCoordinator> coordinator;
  std::vector<std::string> systemLog;
};

}  // namespace testing
}  // namespace quendrix

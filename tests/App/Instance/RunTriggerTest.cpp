// What the command-line triggers do to the running instance's dictation: a
// real coordinator and application state over an in-memory microphone, a
// scripted engine and a simulated field, on the manual executor.

#include "App/Instance/RunTrigger.h"

#include <gtest/gtest.h>

#include "App/State/DictationCoordinator.h"
#include "AppTestDoubles.h"
#include "ManualExecutor.h"
#include "ScriptedAudioCapture.h"
#include "ScriptedTranscriptionEngine.h"
#include "SimulatedFieldBackend.h"

namespace quendrix {
namespace {

using testing::ManualExecutor;

const std::vector<float> kSpeech(16000, 0.5f);

struct Step {
  TriggerAction action;
  std::optional<std::string> profile;
  int status = kExitHandedOver;
};

struct Case {
  const char* name;
  HotkeyMode mode;
  std::vector<Step> steps;
  int recordings;
  std::string typed;
  DictationState::Kind state;
  std::string activeProfile;
};

TEST(RunTrigger, TriggersAreTheHotkeyOfTheNamedOrActiveProfile) {
  using enum TriggerAction;
  const auto hold = HotkeyMode::holdToTalk;
  const auto toggleMode = HotkeyMode::toggle;
  const auto idle = DictationState::Kind::idle;
  const auto recording = DictationState::Kind::recording;
  const Case cases[] = {
      {"press and release", hold, {{press}, {release}}, 1, "hello", idle, "Default"},
      {"toggle twice in hold mode", hold, {{toggle}, {toggle}}, 1, "hello", idle, "Default"},
      {"toggle twice in toggle mode", toggleMode, {{toggle}, {toggle}}, 1, "hello", idle, "Default"},
      {"a release in toggle mode does nothing", toggleMode, {{press}, {release}}, 1, "", recording, "Default"},
      {"the named profile becomes active and dictates", hold, {{press, "work"}, {release, "WORK"}}, 1, "hello",
       idle, "Work"},
      {"another profile's trigger does nothing while one records", hold,
       {{toggle}, {toggle, "Work"}, {press, "Work"}, {release, "Work"}, {toggle}}, 1, "hello", idle, "Default"},
      {"a release of a profile that is not active does nothing", hold, {{release, "Work"}}, 0, "", idle, "Default"},
      {"a name that matches no profile is refused", hold, {{toggle, "Nobody", kExitUsage}}, 0, "", idle, "Default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualExecutor main;
    testing::AppStateFixture app{main};
    AppViewModel& model = app.make();
    app.permissions.start();
    ASSERT_TRUE(main.runUntil([&] { return app.permissions.microphone() == PermissionStatus::granted; }));
    ASSERT_TRUE(model.addProfile("Work"));
    model.setActiveProfile(model.profiles().front().id);
    for (const auto& profile : model.profiles()) model.setStreamingMode(StreamingMode::off, profile.id);
    model.setHotkeySettings({c.mode});
    testing::ScriptedAudioCapture mic{main};
    testing::ScriptedTranscriptionEngine engine{main};
    engine.transcripts = {std::string("hello"), std::string("again")};
    testing::SimulatedFieldBackend field;
    TextInjector typing{TypingConfiguration{0, true}, field};
    DictationCoordinator coordinator(main, model, mic, engine, typing, app.permissions,
                                     EnergyVAD(16000, 20, 0.0015f, 250), std::chrono::milliseconds(1));
    for (const Step& step : c.steps) {
      EXPECT_EQ(runTrigger(TriggerCommand{step.action, step.profile}, model, coordinator).exitStatus, step.status);
      if (mic.isRecording()) mic.append(kSpeech);
      ASSERT_TRUE(main.runUntil([&] { return !coordinator.isBusy() || mic.isRecording(); }));
    }
    EXPECT_EQ(mic.starts, c.recordings);
    EXPECT_EQ(field.field, c.typed);
    EXPECT_EQ(model.dictationState().kind, c.state);
    EXPECT_EQ(model.currentProfile().name, c.activeProfile);
  }
}

}  // namespace
}  // namespace quendrix

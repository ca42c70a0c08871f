// The dictation coordinator over a sound server that stalls, and overlapping
// dictations: each keeps its own state, dictionary, partials and text.

#include "DictationCoordinatorFixture.h"

#include <condition_variable>
#include <mutex>

#include "QuendrixCore/AudioCapture/QueuedAudioCapture.h"

namespace quendrix {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::DictationCoordinatorTest;
using testing::kPump;
using testing::kSilence;
using testing::kSpeech;
using testing::ManualExecutor;
using testing::ScriptedAudioCapture;
using testing::ScriptedTranscriptionEngine;
using testing::SimulatedFieldBackend;


// A capture over a sound server that answers only when the test says so: a
// start or stop called while it is stalled waits inside the call, as a
// blocking client library would. Gives up after two minutes so that a
// coordinator that waits for it on the main thread fails instead of hanging.
class StalledSoundServerCapture final : public AudioCapturing {
 public:
  bool isRecording() const override {
    std::lock_guard lock(mutex_);
    return recording_;
  }
  Expected<void, AudioCaptureError> start() override {
    std::unique_lock lock(mutex_);
    if (!waitForAnswer(lock)) return unexpected(AudioCaptureError::startFailed("the sound server did not answer"));
    samples_.clear();
    recording_ = true;
    return {};
  }
  std::vector<float> stop() override {
    std::unique_lock lock(mutex_);
    waitForAnswer(lock);
    recording_ = false;
    return std::exchange(samples_, {});
  }
  std::vector<float> snapshot() override {
    std::lock_guard lock(mutex_);
    return samples_;
  }

  void stall() {
    std::lock_guard lock(mutex_);
    stalled_ = true;
  }
  void answer() {
    {
      std::lock_guard lock(mutex_);
      stalled_ = false;
    }
    changed_.notify_all();
  }
  // Samples the server delivers; kept only while recording.
  void deliver(const std::vector<float>& samples) {
    std::lock_guard lock(mutex_);
    if (recording_) samples_.insert(samples_.end(), samples.begin(), samples.end());
  }
  bool gaveUp() const {
    std::lock_guard lock(mutex_);
    return gaveUp_;
  }

 private:
  bool waitForAnswer(std::unique_lock<std::mutex>& lock) {
    if (changed_.wait_for(lock, std::chrono::minutes(2), [&] { return !stalled_; })) return true;
    gaveUp_ = true;
    return false;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stalled_ = false;
  bool recording_ = false;
  bool gaveUp_ = false;
  std::vector<float> samples_;
};

// MARK: - A sound server that stalls

TEST_F(DictationCoordinatorTest, AStalledSoundServerHoldsUpNoPressOrReleaseAndLosesNoSample) {
  start();
  dictate("");  // loads the model
  StalledSoundServerCapture server;
  QueuedAudioCapture capture(main, server);
  DictationCoordinator subject(main, model(), capture, engine, injector, state.permissions,
                               EnergyVAD(16000, 20, 0.0015f, 250), kPump);
  engine.transcripts.push_back(std::string("every word"));
  engine.calls.clear();

  server.stall();
  subject.hotkeyPressed(HotkeyName::pushToTalk);  // comes back while the start waits
  EXPECT_FALSE(server.gaveUp());
  EXPECT_EQ(model().dictationState(), DictationState::recording());
  server.answer();
  ASSERT_TRUE(main.runUntil([&] { return server.isRecording(); }, std::chrono::minutes(2)));
  server.deliver(kSpeech);

  server.stall();
  subject.hotkeyReleased(HotkeyName::pushToTalk);  // comes back while the stop waits
  EXPECT_FALSE(server.gaveUp());
  EXPECT_EQ(model().dictationState(), DictationState::transcribing());
  server.deliver(kSpeech);  // the end of the last word, delivered before the stop took effect
  server.answer();
  ASSERT_TRUE(main.runUntil([&] { return !subject.isBusy(); }, std::chrono::minutes(2)));
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"transcribe 32000"}));
  EXPECT_EQ(field.field, "every word");
  EXPECT_EQ(model().dictationState(), DictationState::idle());
}

TEST_F(DictationCoordinatorTest, AReleaseBeforeTheCaptureStartedEndsThatRecordingNotTheNext) {
  start();
  dictate("");
  engine.transcripts = {std::string("first"), std::string("second")};
  audio.stall();
  press();
  release();  // before the sound server answered
  press();    // the next dictation, also waiting
  EXPECT_EQ(model().dictationState(), DictationState::recording());
  audio.unstall();
  main.runUntilIdle();
  ASSERT_TRUE(audio.isRecording());  // the second recording runs
  audio.append(kSpeech);
  release();
  settle();
  EXPECT_EQ(audio.starts, 3);
  // The first recording heard nothing; its finish writes no state over the
  // second's.
  EXPECT_EQ(field.field, "first");
  EXPECT_EQ(model().dictationState(), DictationState::idle());
}

// MARK: - Overlapping dictations

TEST_F(DictationCoordinatorTest, ANewRecordingDuringAFinishKeepsItsOwnStateDictionaryAndPartials) {
  start(PermissionStatus::granted, StreamingMode::liveReplace);
  dictate("");
  engine.holdTranscriptions = true;
  engine.partials.clear();
  engine.transcripts = {std::string("alpha one"), std::string("alpha two")};

  press();
  audio.append(kSpeech);
  main.runUntilIdle();
  release();
  main.runUntilIdle();
  ASSERT_EQ(model().dictationState(), DictationState::transcribing());
  ASSERT_EQ(engine.held.size(), 1u);

  // The dictionary changes between the two recordings.
  ASSERT_TRUE(model().addDictionaryEntry("alpha", "Alpha"));
  press();
  EXPECT_EQ(model().dictationState(), DictationState::recording());
  audio.append(kSpeech);
  main.runUntilIdle();

  // A late partial of the first dictation is not typed into the second.
  const std::size_t firstStream = engine.partialCallbacks.size() - 2;
  engine.deliverPartial(firstStream, "late words of one");
  main.runUntilIdle();
  EXPECT_EQ(field.field, "");

  // The first finish ends: its text is typed without its own dictionary
  // change, and the state still shows the second recording.
  engine.release();
  ASSERT_TRUE(main.runUntil([&] { return field.field == "alpha one"; }));
  EXPECT_EQ(model().dictationState(), DictationState::recording());

  release();
  settleReleasingHeld();
  EXPECT_EQ(field.field, "alpha oneAlpha two");
  EXPECT_EQ(model().dictationState(), DictationState::idle());
}

TEST_F(DictationCoordinatorTest, AnEarlierDictationIsTypedWholeBeforeTheNextOneTypesAnything) {
  start(PermissionStatus::granted, StreamingMode::liveReplace);
  dictate("");
  engine.holdTranscriptions = true;
  engine.partials.clear();
  engine.transcripts = {std::string("alpha one"), std::string("hello world")};
  // A is released and transcribing.
  press();
  audio.append(kSpeech);
  main.runUntilIdle();
  release();
  main.runUntilIdle();
  ASSERT_EQ(engine.held.size(), 1u);
  // B records in live mode; its pass waits for the engine.
  engine.partials = {"hello wor"};
  press();
  audio.append(kSpeech);
  main.runUntilIdle();
  // A's transcription ends while its accessibility check is slow.
  state.probes->holdAccessibility();
  ASSERT_EQ(engine.held.size(), 1u);
  engine.release();
  main.runUntilIdle();
  EXPECT_EQ(field.field, "");  // nothing of B before A's text
  state.probes->releaseAccessibility();
  ASSERT_TRUE(main.runUntil([&] { return field.field.starts_with("alpha one"); }));
  nextPass();
  main.runUntilIdle();
  release();
  settleReleasingHeld();
  EXPECT_EQ(field.field, "alpha onehello world");
  EXPECT_EQ(model().dictationState(), DictationState::idle());
}

TEST_F(DictationCoordinatorTest, AFailedStartDuringAnotherFinishKeepsItsError) {
  start();
  dictate("");
  engine.holdTranscriptions = true;
  engine.transcripts = {std::string("first")};
  press();
  audio.append(kSpeech);
  release();
  main.runUntilIdle();
  ASSERT_EQ(engine.held.size(), 1u);
  audio.failNextStart = AudioCaptureError::startFailed("Connection refused");
  press();
  release();
  main.runUntilIdle();
  // The earlier dictation still transcribes: that is what the state says
  // until its text is in.
  ASSERT_EQ(model().dictationState(), DictationState::transcribing());
  engine.release();
  settleFinishes();
  EXPECT_EQ(field.field, "first");  // the earlier dictation still types
  EXPECT_EQ(model().dictationState(), DictationState::error("Couldn't start recording: Connection refused"));
}


}  // namespace
}  // namespace quendrix

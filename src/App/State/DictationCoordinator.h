#pragma once
// Runs one dictation from the press of the dictation hotkey to the text typed
// into the focused application: the microphone check, capture, the dictionary
// snapshot, optional live partials, then on finish the silence trim, the model
// load, the transcription, the dictionary, the accessibility gate and the
// typing. Writes the dictation state, the last transcript and the last typed
// text of the application state; milestones go to the system log and, while
// dictation diagnostics are on, detailed traces to the debug log.
//
// Main thread only. Every asynchronous step takes a completion on the main
// executor, capture start and stop included, so no step blocks the main
// thread; between them presses, releases, partials and pump passes are
// handled. Rules that keep overlapping dictations apart:
//  - each press is a Dictation with a generation of its own (a capture that
//    fails to start included), the profile active at its press (how it
//    streams and types, to its end), its own dictionary snapshot and its own
//    live-typing broker; a partial of a dictation that no longer records is
//    dropped;
//  - the state shows recording while a dictation records, transcribing while
//    any finish runs (so nothing acts on the field before its text is in),
//    and otherwise how the newest press ended: a finish keeps its outcome
//    only while its generation is the newest;
//  - engine work (model loads, streaming passes, final transcriptions) runs
//    through one lane, one job at a time, so a final transcription never runs
//    beside a streaming pass; a finish keeps the lane from its transcription
//    to the end of its typing, so no later dictation types anything before
//    the earlier text is in;
//  - the selected model starts loading at the press when it is not the loaded
//    one, so the first load overlaps the speech; when it cannot be loaded the
//    model that is loaded transcribes, and the state shows why;
//  - a model whose files are missing is downloaded apart from the lane
//    (ModelDownloads, one at a time, stopped by a new choice or the user's
//    Cancel): the loaded model transcribes meanwhile, and only the load of the
//    downloaded files takes the lane. Without any loaded model a dictation
//    waits for the download, as nothing else could transcribe it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "App/State/AppViewModel.h"
#include "App/State/ModelDownloads.h"
#include "QuendrixCore/AudioCapture/AudioCaptureError.h"
#include "QuendrixCore/AudioCapture/AsyncAudioCapturing.h"
#include "QuendrixCore/AudioCapture/EnergyVAD.h"
#include "QuendrixCore/Hotkeys/HotkeyTypes.h"
#include "QuendrixCore/Profiles/DictationSession.h"
#include "QuendrixCore/Support/Executor.h"
#include "QuendrixCore/Support/ObserverList.h"
#include "QuendrixCore/Transcription/TranscriptionEngine.h"
#include "QuendrixCore/Typing/StreamingInjectionBroker.h"
#include "QuendrixCore/Typing/TextInjector.h"

namespace quendrix {

class PermissionsCenter;

// The user texts of the dictation errors.
namespace dictationText {
inline constexpr char microphoneDenied[] =
    "Microphone access denied. Open the Quendrix popover \u2192 Permissions \u2192 Open Settings to grant it, then "
    "press your hotkey again.";
inline constexpr char soundServerUnreachable[] =
    "The sound server cannot be reached, so Quendrix cannot record. Start the sound server (PipeWire or "
    "PulseAudio), then press your hotkey again.";
inline constexpr char microphoneNotRequested[] =
    "Microphone permission was not requested. Open the Quendrix popover \u2192 Permissions \u2192 Grant to retry.";
inline constexpr char couldNotStartPrefix[] = "Couldn't start recording: ";
inline constexpr char noAudio[] =
    "Microphone captured no audio. Verify Quendrix is enabled in the sound settings, then try again.";
inline constexpr char noSpeech[] =
    "No speech detected. Hold the hotkey while speaking \u2014 release only when you're done \u2014 then try again.";
inline constexpr char accessibilityMissing[] =
    "Quendrix transcribed your audio but can't type it without Accessibility permission. Open the accessibility "
    "settings, enable Quendrix, then press your hotkey again.";
inline constexpr char injectionFailedPrefix[] = "Injection failed: ";
inline constexpr char focusMoved[] =
    "Nothing was typed: the field that had keyboard focus when you let go of the hotkey is gone or no longer "
    "focused. Copy the text from the Quendrix popover.";
// After a live dictation's partial: the field holds that start of the text.
inline constexpr char focusMovedReason[] =
    "The field that had keyboard focus when you let go of the hotkey is gone or no longer focused.";
inline constexpr char partialOnlyPrefix[] = "Only the start of the text was typed, \"";
inline constexpr char partialOnlyCopyWhole[] = ": copy the whole text from the Quendrix popover.";
}  // namespace dictationText

// Plain descriptions of errors that carry no user text of their own.
std::string localizedDescription(const AudioCaptureError& error);
std::string localizedDescription(const TranscriptionError& error);
std::string localizedDescription(InjectionError error);

class DictationCoordinator final : public HotkeyCoordinating {
 public:
  // Everything given must outlive the coordinator. `streamPumpInterval` is the
  // pause between streaming passes and the live typer's debounce.
  DictationCoordinator(Executor& mainExecutor, AppViewModel& viewModel, AsyncAudioCapturing& audio,
                       TranscriptionEngine& transcriber, TextInjector& injector, PermissionsCenter& permissions,
                       EnergyVAD vad, std::chrono::milliseconds streamPumpInterval);
  ~DictationCoordinator() override;
  DictationCoordinator(const DictationCoordinator&) = delete;
  DictationCoordinator& operator=(const DictationCoordinator&) = delete;

  void hotkeyPressed(HotkeyName name) override;
  void hotkeyReleased(HotkeyName name) override;

  // Ends the running recording: transcribes it and types the text. Without a
  // recording it does nothing. `done` runs when the finish has ended.
  void finishRecording(std::function<void()> done = {});

  // True while a recording runs (or starts) or a finish has not ended.
  bool isBusy() const { return recording_ != nullptr || finishesRunning_ > 0; }
  // True while a recording runs (not while it is being finished).
  bool isRecording() const { return recording_ != nullptr; }

 private:
  struct Dictation;
  struct Finish;
  using Release = std::function<void()>;

  void dispatchPress();
  void startRecording();
  void captureStarted(const std::shared_ptr<Dictation>& dictation, Expected<void, AudioCaptureError> started);
  void startStreamingIfWanted(const std::shared_ptr<Dictation>& dictation);
  void startStreamingBranch(const std::shared_ptr<Dictation>& dictation);
  void spawnPump(const std::shared_ptr<Dictation>& dictation);
  void pumpPass(std::uint64_t token, const std::shared_ptr<Dictation>& dictation);
  void handleStreamingPartial(const TranscriptionResult& result, const std::shared_ptr<Dictation>& dictation,
                              const std::shared_ptr<StreamingInjectionBroker>& targetBroker);
  void stopStreamingBranch(std::function<void()> then);

  void captureStopped(const std::shared_ptr<Finish>& finish, std::vector<float> samples);
  void finishAfterStreamStopped(const std::shared_ptr<Finish>& finish);
  void finishTranscribe(const std::shared_ptr<Finish>& finish, Release release);
  void finishTranscribed(const std::shared_ptr<Finish>& finish, Expected<TranscriptionResult, TranscriptionError> r);
  void finishCommit(const std::shared_ptr<Finish>& finish, const std::string& finalText);
  void finishWithError(const std::shared_ptr<Finish>& finish, std::string message);
  void endFinish(const std::shared_ptr<Finish>& finish);
  void cleanUpBroker(const std::shared_ptr<Finish>& finish);
  void clearBrokerField(const std::shared_ptr<Finish>& finish);

  // Loads the selected model when it is not the loaded one and `dictation`
  // has not tried it yet (a failure is kept in the dictation), then calls
  // `then`. Runs inside the engine lane. A model that must be downloaded
  // first is only started downloading while another model is loaded.
  void prepareModel(const std::shared_ptr<Dictation>& dictation, std::function<void()> then);
  void loadForDictation(const std::shared_ptr<Dictation>& dictation, WhisperModel model, std::function<void()> then);
  void selectedModelChanged();
  // Downloads `model` apart from the lane, then loads it if it is still the
  // selected one.
  void downloadThenLoad(WhisperModel model);
  // The lane job that loads the selected model when it is not loaded; a
  // failure shows in the state while no dictation is under way.
  void loadSelectedModel();

  // Keeps `outcome` (idle or an error) as what to show once no dictation
  // runs, only while `generation` is the newest press; then shows the state.
  void setOutcomeFor(std::uint64_t generation, DictationState outcome);
  // Shows recording while a dictation records, transcribing while any finish
  // runs, and otherwise the outcome of the newest press.
  void showState();
  // A press that ended before it recorded.
  void failPress(DictationState error);
  void runEngineJob(std::function<void(Release)> job);
  void runNextEngineJob();

  Executor& main_;
  AppViewModel& viewModel_;
  AsyncAudioCapturing& audio_;
  TranscriptionEngine& transcriber_;
  TextInjector& injector_;
  PermissionsCenter& permissions_;
  const EnergyVAD vad_;
  const std::chrono::milliseconds streamPumpInterval_;

  std::shared_ptr<Dictation> recording_;                // the dictation that records (or starts to) now
  std::shared_ptr<StreamingInjectionBroker> broker_;    // the live typer of the newest live dictation
  std::uint64_t latestGeneration_ = 0;
  DictationState outcome_ = DictationState::idle();  // how the newest press ended
  std::uint64_t pumpToken_ = 0;                         // a pump runs while its token is the current one
  int finishesRunning_ = 0;
  bool permissionRequestInFlight_ = false;
  bool pendingReleaseDuringGrant_ = false;

  std::deque<std::function<void(Release)>> engineJobs_;
  bool engineBusy_ = false;

  ModelDownloads modelDownloads_{main_, viewModel_, transcriber_};
  Subscription selectedModelSubscription_;
  Liveness liveness_;
};

}  // namespace quendrix

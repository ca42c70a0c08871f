#include "App/State/DictationCoordinator.h"

#include <charconv>
#include <cstdio>
#include <utility>

#include "App/Diagnostics/QuendrixDebugLog.h"
#include "App/Permissions/PermissionsCenter.h"
#include "QuendrixCore/Support/SystemLog.h"
#include "QuendrixCore/Support/Unicode.h"

namespace quendrix {

namespace {

constexpr double kSampleRate = 16000.0;

std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string seconds(std::size_t samples) { return fixed(static_cast<double>(samples) / kSampleRate, 2); }

// The shortest decimal that reads back as the same float: 0.0015.
std::string shortest(float value) {
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

const char* boolText(bool value) { return value ? "true" : "false"; }

std::string brokerText(const std::shared_ptr<StreamingInjectionBroker>& broker) {
  if (!broker) return "nil";
  return "obj@" + std::to_string(reinterpret_cast<std::uintptr_t>(broker.get()));
}

std::string firstCharacters(std::string_view text, std::size_t count) {
  return std::string(text::prefixGraphemes(text, count));
}

std::string quotedWithCount(std::string_view text) {
  return "\"" + firstCharacters(text, 80) + "\" (" + std::to_string(text::graphemeCount(text)) + "c)";
}

}  // namespace

std::string localizedDescription(const AudioCaptureError& error) {
  switch (error.code) {
    case AudioCaptureError::Code::startFailed:
      return error.description.empty() ? "The sound server could not start the recording." : error.description;
    case AudioCaptureError::Code::engineUnavailable: return "No audio engine is available.";
    case AudioCaptureError::Code::formatUnavailable: return "There is no microphone to record from.";
  }
  return "The recording could not start.";
}

std::string localizedDescription(const TranscriptionError& error) {
  switch (error.code) {
    case TranscriptionError::Code::modelDownloadFailed:
      return "The speech model could not be prepared: " + error.description;
    case TranscriptionError::Code::decodingFailed: return "Transcription failed: " + error.description;
    case TranscriptionError::Code::modelNotLoaded: return "No speech model is loaded.";
    case TranscriptionError::Code::cancelled: return "Transcription was cancelled.";
    case TranscriptionError::Code::streamingUnsupported: return "This speech engine cannot stream.";
    case TranscriptionError::Code::streamingNotActive: return "No streaming transcription is running.";
  }
  return "Transcription failed.";
}

std::string localizedDescription(InjectionError error) {
  switch (error) {
    case InjectionError::accessibilityNotPermitted: return "Quendrix may not type into other applications.";
    case InjectionError::noFocusedElement: return "No text field has keyboard focus.";
    case InjectionError::unsupportedElement: return "The focused element does not take text.";
    case InjectionError::keyboardEventCreationFailed: return "The keystrokes could not be sent.";
    case InjectionError::focusMoved:
      return "Keyboard focus moved while the text was being typed; the rest was not typed.";
  }
  return "The text could not be typed.";
}

// One recording, from its start to the end of its finish.
struct DictationCoordinator::Dictation {
  std::uint64_t generation = 0;
  DictationSession session;
  bool degradedToFinalOnly = false;
  bool startedTyping = false;
  bool captureRunning = false;  // its capture start succeeded
  bool streaming = false;       // its streaming branch was started
  bool preloading = false;      // the load begun at its press has not ended
  std::shared_ptr<StreamingInjectionBroker> broker;  // its live typer, if any
  // The selected model this dictation tried to load, and why it failed.
  std::optional<WhisperModel> modelTried;
  std::optional<TranscriptionError> modelError;
};

// What one finish carries across its waits.
struct DictationCoordinator::Finish {
  std::shared_ptr<Dictation> dictation;
  std::shared_ptr<StreamingInjectionBroker> activeBroker;
  std::vector<float> trimmed;
  std::function<void()> done;
  int stopsPending = 0;  // the capture's stop and the stream's stop
  // The engine lane, held from the transcription to the end of the typing.
  Release engineLane;
  // Shown beside a typed text that the loaded model transcribed because the
  // selected one could not be prepared.
  std::optional<std::string> fallbackNote;
  // The element (or window) that had keyboard focus when the user ended the
  // recording: the only place its text may go. Empty when none could be told.
  std::string focusAtRelease;
};

DictationCoordinator::DictationCoordinator(Executor& mainExecutor, AppViewModel& viewModel, AsyncAudioCapturing& audio,
                                           TranscriptionEngine& transcriber, TextInjector& injector,
                                           PermissionsCenter& permissions, EnergyVAD vad,
                                           std::chrono::milliseconds streamPumpInterval)
    : main_(mainExecutor),
      viewModel_(viewModel),
      audio_(audio),
      transcriber_(transcriber),
      injector_(injector),
      permissions_(permissions),
      vad_(vad),
      streamPumpInterval_(streamPumpInterval) {
  selectedModelSubscription_ = viewModel_.observe([this](AppViewModel::Property property) {
    if (property == AppViewModel::Property::selectedModel) selectedModelChanged();
  });
}

DictationCoordinator::~DictationCoordinator() = default;

void DictationCoordinator::setStateFor(std::uint64_t generation, DictationState state) {
  if (generation == latestGeneration_) viewModel_.setDictationState(std::move(state));
}

// MARK: - Presses and releases

void DictationCoordinator::hotkeyPressed(HotkeyName) {
  if (permissions_.microphone() == PermissionStatus::granted) {
    dispatchPress();
    return;
  }
  if (permissionRequestInFlight_) return;
  permissionRequestInFlight_ = true;
  pendingReleaseDuringGrant_ = false;
  permissions_.ensureMicrophone(liveness_.guard([this](PermissionStatus status) {
    permissionRequestInFlight_ = false;
    switch (status) {
      case PermissionStatus::granted:
        if (std::exchange(pendingReleaseDuringGrant_, false)) return;
        dispatchPress();
        return;
      case PermissionStatus::denied:
        viewModel_.setDictationState(DictationState::error(permissions_.soundServerReachable()
                                                               ? dictationText::microphoneDenied
                                                               : dictationText::soundServerUnreachable));
        return;
      case PermissionStatus::notRequested:
        viewModel_.setDictationState(DictationState::error(dictationText::microphoneNotRequested));
        return;
    }
  }));
}

void DictationCoordinator::dispatchPress() {
  if (viewModel_.hotkeySettings().mode == HotkeyMode::toggle && recording_) {
    finishRecording();
    return;
  }
  startRecording();
}

void DictationCoordinator::hotkeyReleased(HotkeyName) {
  if (viewModel_.hotkeySettings().mode == HotkeyMode::toggle) return;
  if (permissionRequestInFlight_) {
    pendingReleaseDuringGrant_ = true;
    return;
  }
  finishRecording();
}

// MARK: - Recording and streaming

void DictationCoordinator::startRecording() {
  if (recording_) return;
  const Profile profile = viewModel_.currentProfile();
  auto dictation = std::make_shared<Dictation>();
  // The press takes a generation even if the capture fails to start, so that
  // an earlier finish still under way cannot write over that failure.
  dictation->generation = ++latestGeneration_;
  dictation->session.begin(profile.dictionary);
  recording_ = dictation;
  viewModel_.setDictationState(DictationState::recording());

  QuendrixDebugLog::write([&] {
    const auto loaded = transcriber_.loadedModel();
    return "DictationCoordinator.startRecording profile=" + profile.name +
           " profileID=" + viewModel_.activeProfileID().string().substr(0, 8) +
           " streamingMode=" + std::string(rawValue(profile.streamingMode)) +
           " recordStartBehavior=" + std::string(rawValue(profile.recordStartBehavior)) +
           " supportsStreaming=" + boolText(transcriber_.supportsStreaming()) +
           " loadedModel=" + (loaded ? std::string(rawValue(*loaded)) : std::string("<unloaded>")) +
           " selectedModel=" + std::string(rawValue(viewModel_.selectedModel())) +
           " brokerNilAtEntry=" + boolText(broker_ == nullptr);
  });

  // The first dictation loads its model while the user speaks, not after.
  if (transcriber_.loadedModel() != viewModel_.selectedModel()) {
    dictation->preloading = true;
    runEngineJob([this, dictation](Release release) {
      prepareModel(dictation, [this, dictation, release] {
        dictation->preloading = false;
        release();
        // An engine streams only with a model: live text starts now.
        if (recording_ == dictation && dictation->captureRunning && !dictation->streaming) {
          startStreamingIfWanted(dictation);
        }
      });
    });
  } else {
    // What the engine gave back while idle is made ready while the user speaks.
    transcriber_.prepareForDictation();
  }
  audio_.start(liveness_.guard([this, dictation](Expected<void, AudioCaptureError> started) {
    captureStarted(dictation, std::move(started));
  }));
}

void DictationCoordinator::captureStarted(const std::shared_ptr<Dictation>& dictation,
                                          Expected<void, AudioCaptureError> started) {
  if (!started) {
    writeSystemLog("[Quendrix] startRecording: audio.start() threw " + started.error().debugDescription());
    if (recording_ == dictation) recording_ = nullptr;
    dictation->session.cancel();
    setStateFor(dictation->generation,
                DictationState::error(dictationText::couldNotStartPrefix + localizedDescription(started.error())));
    return;
  }
  dictation->captureRunning = true;
  QuendrixDebugLog::write([] { return std::string("startRecording: audio engine started"); });
  if (recording_ != dictation) return;  // released before the capture ran: its finish has stopped it
  // Without any model the stream starts once the press's load has ended.
  if (dictation->preloading && !transcriber_.loadedModel()) return;
  startStreamingIfWanted(dictation);
}

void DictationCoordinator::startStreamingIfWanted(const std::shared_ptr<Dictation>& dictation) {
  const Profile profile = viewModel_.currentProfile();
  if (profile.streamingMode != StreamingMode::off && transcriber_.supportsStreaming()) {
    startStreamingBranch(dictation);
  }
}

void DictationCoordinator::startStreamingBranch(const std::shared_ptr<Dictation>& dictation) {
  ++pumpToken_;  // cancels a pump still running
  const Profile profile = viewModel_.currentProfile();
  std::shared_ptr<StreamingInjectionBroker> target;
  if (profile.streamingMode == StreamingMode::liveReplace) {
    target = std::make_shared<StreamingInjectionBroker>(
        injector_, std::chrono::duration<double>(streamPumpInterval_).count());
    if (profile.recordStartBehavior == RecordStartBehavior::replaceFieldContents) {
      target->setPreFirstInjectAction([&injector = injector_]() -> Expected<void, InjectionError> {
        if (!injector.backend().isAccessibilityTrusted()) return unexpected(InjectionError::accessibilityNotPermitted);
        return injector.backend().clearFocusedField();
      });
    }
  }
  broker_ = target;
  dictation->broker = target;
  dictation->streaming = true;

  auto onPartial = [this, &main = main_, alive = liveness_.guard([](auto run) { run(); }), dictation,
                    target](const TranscriptionResult& result) mutable {
    // Any thread: hop onto the main thread before touching anything.
    main.post([this, alive, dictation, target, result]() mutable {
      alive([&] { handleStreamingPartial(result, dictation, target); });
    });
  };
  transcriber_.startStreaming(std::move(onPartial),
                              liveness_.guard([this, dictation, target](Expected<void, TranscriptionError> started) {
                                if (started) {
                                  // A dictation that finished meanwhile has no pump.
                                  if (recording_ == dictation) spawnPump(dictation);
                                  return;
                                }
                                if (broker_ == target) broker_ = nullptr;
                              }));
}

void DictationCoordinator::spawnPump(const std::shared_ptr<Dictation>& dictation) {
  pumpPass(++pumpToken_, dictation);
}

void DictationCoordinator::pumpPass(std::uint64_t token, const std::shared_ptr<Dictation>& dictation) {
  if (token != pumpToken_) return;
  runEngineJob([this, token, dictation](Release release) {
    auto next = [this, token, dictation] {
      main_.postAfter(streamPumpInterval_, liveness_.guard([this, token, dictation] { pumpPass(token, dictation); }));
    };
    if (token != pumpToken_) {  // cancelled while it waited for the engine
      release();
      return;
    }
    audio_.snapshot(liveness_.guard([this, token, release, next](std::vector<float> samples) {
      if (token != pumpToken_) {  // the recording ended meanwhile
        release();
        return;
      }
      if (samples.empty()) {
        release();
        next();
        return;
      }
      transcriber_.streamSamples(std::move(samples),
                                 liveness_.guard([release, next](Expected<void, TranscriptionError>) {
                                   release();
                                   next();
                                 }));
    }));
  });
}

void DictationCoordinator::handleStreamingPartial(const TranscriptionResult& result,
                                                  const std::shared_ptr<Dictation>& dictation,
                                                  const std::shared_ptr<StreamingInjectionBroker>& targetBroker) {
  const bool stale = recording_ != dictation;
  if (targetBroker && broker_ == targetBroker && !stale) {
    if (dictation->degradedToFinalOnly) return;
    if (!dictation->startedTyping) {
      dictation->startedTyping = true;
      viewModel_.setLastEmittedText("");
    }
    auto outcome = targetBroker->handlePartial(result.text, StreamingInjectionBroker::Clock::now());
    if (outcome) return;
    dictation->degradedToFinalOnly = true;
    // When the partial cannot be erased, the broker keeps it so that the
    // final commit corrects it instead of typing the whole text after it.
    if (targetBroker->discardInjectedPartial()) broker_ = nullptr;
    return;
  }
  if (!targetBroker && !broker_ && !stale) return;  // final-only: partials are not typed
  QuendrixDebugLog::write([&] {
    return "DictationCoordinator.handleStreamingPartial DROPPED stale partial (broker swapped; previous utterance's "
           "late partial) text=\"" +
           firstCharacters(result.text, 40) + "\"";
  });
}

void DictationCoordinator::stopStreamingBranch(std::function<void()> then) {
  ++pumpToken_;
  transcriber_.stopStreaming(liveness_.guard(
      [then = std::move(then)](Expected<std::optional<TranscriptionResult>, TranscriptionError>) { then(); }));
}

// MARK: - Finish

void DictationCoordinator::finishRecording(std::function<void()> done) {
  if (!recording_) {
    if (done) done();
    return;
  }
  auto finish = std::make_shared<Finish>();
  finish->dictation = std::exchange(recording_, nullptr);
  finish->done = std::move(done);
  finish->focusAtRelease = injector_.backend().focusedElementIdentity();
  ++finishesRunning_;
  ++pumpToken_;  // no pass takes a snapshot of this recording any more
  setStateFor(finish->dictation->generation, DictationState::transcribing());
  // Its broker, unless partials degraded it (then the finish types the whole
  // text) or another dictation's broker replaced it.
  if (finish->dictation->broker && broker_ == finish->dictation->broker) finish->activeBroker = broker_;

  // Both stops are asked for now, before anything of a later dictation can
  // start: the capture's queue and the engine take them in order.
  const bool streaming = finish->dictation->streaming;
  finish->stopsPending = streaming ? 2 : 1;
  auto stopped = [this, finish] {
    if (--finish->stopsPending == 0) finishAfterStreamStopped(finish);
  };
  audio_.stop(liveness_.guard([this, finish, stopped](std::vector<float> samples) {
    captureStopped(finish, std::move(samples));
    stopped();
  }));
  if (streaming) stopStreamingBranch(stopped);
}

void DictationCoordinator::captureStopped(const std::shared_ptr<Finish>& finish, std::vector<float> samples) {
  if (!finish->dictation->captureRunning) return;  // it never started: that failure is shown already
  writeSystemLog("[Quendrix] finishRecording: captured " + std::to_string(samples.size()) + " samples (~" +
                 seconds(samples.size()) + "s)");
  QuendrixDebugLog::write([&] {
    return "DictationCoordinator.finishRecording captured activeBroker=" + brokerText(finish->activeBroker) +
           " selfBrokerSameAsActive=true (snapshot)";
  });
  finish->trimmed = std::move(samples);
}

void DictationCoordinator::finishAfterStreamStopped(const std::shared_ptr<Finish>& finish) {
  if (!finish->dictation->captureRunning) {
    cleanUpBroker(finish);
    endFinish(finish);
    return;
  }
  if (finish->trimmed.empty()) {
    writeSystemLog("[Quendrix] finishRecording: empty sample buffer");
    finish->dictation->session.cancel();
    cleanUpBroker(finish);
    finishWithError(finish, dictationText::noAudio);
    return;
  }
  const std::size_t before = finish->trimmed.size();
  finish->trimmed = vad_.trimSilence(std::move(finish->trimmed));
  const std::size_t after = finish->trimmed.size();
  writeSystemLog("[Quendrix] finishRecording: VAD trimmed to " + std::to_string(after) + " samples (~" +
                 seconds(after) + "s)");
  QuendrixDebugLog::write([&] {
    return "DictationCoordinator.finishRecording VAD preSamples=" + std::to_string(before) + " (" + seconds(before) +
           "s) postSamples=" + std::to_string(after) + " (" + seconds(after) + "s) ratio=" +
           fixed(static_cast<double>(after) / static_cast<double>(before), 3) +
           " energyThreshold=" + shortest(vad_.energyThreshold()) + " paddingSamples=" + std::to_string(vad_.padding()) +
           " windowSamples=" + std::to_string(vad_.windowSize());
  });
  if (finish->trimmed.empty()) {
    finish->dictation->session.cancel();
    cleanUpBroker(finish);
    finishWithError(finish, dictationText::noSpeech);
    return;
  }
  runEngineJob([this, finish](Release release) { finishTranscribe(finish, std::move(release)); });
}

void DictationCoordinator::finishTranscribe(const std::shared_ptr<Finish>& finish, Release release) {
  finish->engineLane = std::move(release);  // given back by endFinish, once the text is typed
  prepareModel(finish->dictation, [this, finish] {
    const auto& dictation = finish->dictation;
    const auto loaded = transcriber_.loadedModel();
    if (!loaded) {
      finishTranscribed(finish, unexpected(dictation->modelError.value_or(TranscriptionError::modelNotLoaded())));
      return;
    }
    // The speech is never thrown away for a model that cannot be prepared
    // (offline, a failed download): the loaded one transcribes it.
    if (dictation->modelError && *loaded != viewModel_.selectedModel()) {
      finish->fallbackNote = localizedDescription(*dictation->modelError) +
                             ". The text was transcribed with the loaded model, " + std::string(displayName(*loaded)) +
                             ".";
    }
    writeSystemLog("[Quendrix] finishRecording: transcribing " + std::to_string(finish->trimmed.size()) + " samples");
    transcriber_.transcribe(std::move(finish->trimmed),
                            liveness_.guard([this, finish](Expected<TranscriptionResult, TranscriptionError> r) {
                              finishTranscribed(finish, std::move(r));
                            }));
  });
}

void DictationCoordinator::finishTranscribed(const std::shared_ptr<Finish>& finish,
                                             Expected<TranscriptionResult, TranscriptionError> result) {
  if (!result) {
    writeSystemLog("[Quendrix] finishRecording: transcription threw " + result.error().debugDescription());
    finish->dictation->session.cancel();
    if (finish->activeBroker) finish->activeBroker->reset();
    clearBrokerField(finish);
    finishWithError(finish, localizedDescription(result.error()));
    return;
  }
  const std::string finalText = finish->dictation->session.finish(result->text);
  if (viewModel_.dictationDiagnosticsEnabled()) {
    writeSystemLog("[Quendrix] finishRecording: transcript=\"" + firstCharacters(finalText, 80) + "\"");
  } else {
    // Without dictation diagnostics what was said stays out of the system log.
    writeSystemLog("[Quendrix] finishRecording: transcript length=" + std::to_string(text::graphemeCount(finalText)));
  }
  viewModel_.setLastTranscript(finalText);

  permissions_.ensureAccessibility(liveness_.guard([this, finish, finalText](PermissionStatus status) {
    // Keystrokes need only XTest: without the accessibility bus the text
    // still goes in, as keys.
    if (status != PermissionStatus::granted && !permissions_.keystrokesAvailable()) {
      cleanUpBroker(finish);
      finishWithError(finish, dictationText::accessibilityMissing);
      return;
    }
    finishCommit(finish, finalText);
  }));
}

void DictationCoordinator::finishCommit(const std::shared_ptr<Finish>& finish, const std::string& finalText) {
  // Focus may have moved, or its window closed, since the release: keys
  // typed now would land in whatever has focus next. Type nothing then; the
  // transcript stays in the popover.
  if (finish->activeBroker || !finalText.empty()) {
    const std::string focusNow = injector_.backend().focusedElementIdentity();
    if (finish->focusAtRelease.empty() || focusNow != finish->focusAtRelease) {
      writeSystemLog(std::string("[Quendrix] finishRecording: not typed, keyboard focus ") +
                     (finish->focusAtRelease.empty() ? "was on no known field at the release"
                                                     : "moved since the release"));
      cleanUpBroker(finish);
      finishWithError(finish, dictationText::focusMoved);
      return;
    }
  }

  const Profile profile = viewModel_.currentProfile();
  if (!finish->dictation->startedTyping) viewModel_.setLastEmittedText("");
  finish->dictation->startedTyping = true;

  Expected<std::string, InjectionError> typed = unexpected(InjectionError::keyboardEventCreationFailed);
  if (finish->activeBroker) {
    QuendrixDebugLog::write([&] {
      return "DictationCoordinator.commit branch=streaming profile=" + profile.name +
             " recordStartBehavior=" + std::string(rawValue(profile.recordStartBehavior)) +
             " brokerLastInjectedPartial=" + quotedWithCount(finish->activeBroker->lastInjectedPartial()) +
             " final=" + quotedWithCount(finalText);
    });
    auto outcome = finish->activeBroker->commitFinal(finalText);
    if (outcome) typed = outcome->finalText;
    else typed = unexpected(outcome.error());
  } else {
    if (profile.recordStartBehavior == RecordStartBehavior::replaceFieldContents && !finalText.empty()) {
      if (auto cleared = injector_.clearFocusedField(); !cleared) {
        writeSystemLog(std::string("[Quendrix] finishRecording: clearFocusedField threw ") +
                       injectionErrorName(cleared.error()));
      }
    }
    QuendrixDebugLog::write([&] {
      return "DictationCoordinator.commit branch=legacy profile=" + profile.name +
             " recordStartBehavior=" + std::string(rawValue(profile.recordStartBehavior)) +
             " final=" + quotedWithCount(finalText);
    });
    auto injected = injector_.inject(finalText);
    if (injected) typed = finalText;
    else typed = unexpected(injected.error());
  }

  if (!typed) {
    writeSystemLog(std::string("[Quendrix] finishRecording: injection threw ") + injectionErrorName(typed.error()));
    clearBrokerField(finish);
    finishWithError(finish, dictationText::injectionFailedPrefix + localizedDescription(typed.error()));
    return;
  }
  viewModel_.setLastEmittedText(*typed);
  writeSystemLog("[Quendrix] finishRecording: injection succeeded");
  setStateFor(finish->dictation->generation,
              finish->fallbackNote ? DictationState::error(*finish->fallbackNote) : DictationState::idle());
  clearBrokerField(finish);
  endFinish(finish);
}

void DictationCoordinator::finishWithError(const std::shared_ptr<Finish>& finish, std::string message) {
  setStateFor(finish->dictation->generation, DictationState::error(std::move(message)));
  endFinish(finish);
}

void DictationCoordinator::endFinish(const std::shared_ptr<Finish>& finish) {
  --finishesRunning_;
  if (auto lane = std::exchange(finish->engineLane, nullptr)) lane();
  if (auto done = std::move(finish->done)) done();
}

void DictationCoordinator::cleanUpBroker(const std::shared_ptr<Finish>& finish) {
  if (finish->activeBroker) finish->activeBroker->reset();
  clearBrokerField(finish);
}

void DictationCoordinator::clearBrokerField(const std::shared_ptr<Finish>& finish) {
  if (broker_ == finish->activeBroker) broker_ = nullptr;
}

// MARK: - Models and the engine lane

void DictationCoordinator::prepareModel(const std::shared_ptr<Dictation>& dictation, std::function<void()> then) {
  const WhisperModel selected = viewModel_.selectedModel();
  // One try per dictation: the press's load already answered for its finish.
  if (transcriber_.loadedModel() == selected || dictation->modelTried == selected) {
    then();
    return;
  }
  dictation->modelTried = selected;
  writeSystemLog("[Quendrix] finishRecording: loading model " + std::string(rawValue(selected)));
  transcriber_.loadModel(selected, liveness_.guard([this, dictation, then](Expected<void, TranscriptionError> loaded) {
    if (viewModel_.modelDownload()) viewModel_.setModelDownload(std::nullopt);
    if (!loaded) {
      writeSystemLog("[Quendrix] finishRecording: loading model threw " + loaded.error().debugDescription());
      dictation->modelError = loaded.error();
    } else {
      dictation->modelError.reset();
      writeSystemLog("[Quendrix] finishRecording: model loaded");
    }
    then();
  }));
}

void DictationCoordinator::selectedModelChanged() {
  // Load a newly chosen model now, so its download happens while the user
  // looks at the popover and not at the next dictation.
  if (isBusy()) return;
  const std::uint64_t generation = latestGeneration_;
  runEngineJob([this, generation](Release release) {
    if (transcriber_.loadedModel() == viewModel_.selectedModel()) {
      release();
      return;
    }
    const WhisperModel selected = viewModel_.selectedModel();
    writeSystemLog("[Quendrix] loading selected model " + std::string(rawValue(selected)));
    transcriber_.loadModel(selected,
                           liveness_.guard([this, generation, release](Expected<void, TranscriptionError> loaded) {
                             release();
                             if (viewModel_.modelDownload()) viewModel_.setModelDownload(std::nullopt);
                             if (loaded) return;
                             writeSystemLog("[Quendrix] loading selected model threw " +
                                            loaded.error().debugDescription());
                             if (!isBusy()) setStateFor(generation, DictationState::error(localizedDescription(loaded.error())));
                           }));
  });
}

void DictationCoordinator::runEngineJob(std::function<void(Release)> job) {
  engineJobs_.push_back(std::move(job));
  if (!engineBusy_) runNextEngineJob();
}

void DictationCoordinator::runNextEngineJob() {
  if (engineJobs_.empty()) {
    engineBusy_ = false;
    return;
  }
  engineBusy_ = true;
  auto job = std::move(engineJobs_.front());
  engineJobs_.pop_front();
  auto released = std::make_shared<bool>(false);
  job([this, released] {
    if (std::exchange(*released, true)) return;
    runNextEngineJob();
  });
}

}  // namespace quendrix

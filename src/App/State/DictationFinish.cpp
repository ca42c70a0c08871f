// The dictation coordinator's finish: from the release to the text typed, or
// to the error that says why it was not.

#include <utility>

#include "App/Diagnostics/QuendrixDebugLog.h"
#include "App/Permissions/PermissionsCenter.h"
#include "App/State/DictationParts.h"
#include "QuendrixCore/Support/SystemLog.h"
#include "QuendrixCore/Typing/FocusIdentity.h"

namespace quendrix {

using namespace dictationlog;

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
  showState();
  // Its broker, unless partials degraded it (then the finish types the whole
  // text) or another dictation's broker replaced it.
  if (finish->dictation->broker && broker_ == finish->dictation->broker) finish->activeBroker = broker_;
  // Partials end with the recording: what it typed stays until the commit.
  if (finish->activeBroker) {
    finish->partialInField = finish->activeBroker->lastInjectedPartial();
    // A keyboard grab at the release (a desktop holding the keyboard while it
    // runs the release's command) shows only the window; the live typer knows
    // the element of that window its partials went into.
    const std::string typedInto = finish->activeBroker->typedIntoElement();
    if (!typedInto.empty() && compareFocus(finish->focusAtRelease, typedInto) == FocusComparison::same) {
      finish->focusAtRelease = typedInto;
    }
  }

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
  finish->transcribed = true;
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
    const FocusComparison focus = compareFocus(finish->focusAtRelease, focusNow);
    // A keyboard grab (a grabbed hotkey's press, a desktop running a key
    // binding's command) takes the focus from the element for its own time
    // without moving it: wait for the element to show again, a while.
    if (focus == FocusComparison::elementHidden && finish->focusChecks < kFocusChecks) {
      if (finish->focusChecks++ == 0) {
        writeSystemLog("[Quendrix] finishRecording: waiting for the keyboard focus to show its field again");
      }
      main_.postAfter(kFocusCheckInterval,
                      liveness_.guard([this, finish, finalText] { finishCommit(finish, finalText); }));
      return;
    }
    if (focus != FocusComparison::same) {
      writeSystemLog(std::string("[Quendrix] finishRecording: not typed, keyboard focus ") +
                     (finish->focusAtRelease.empty() ? "was on no known field at the release"
                                                     : "moved since the release") +
                     " (at the release: " + (finish->focusAtRelease.empty() ? "unknown" : finish->focusAtRelease) +
                     "; now: " + (focusNow.empty() ? "unknown" : focusNow) + ")");
      cleanUpBroker(finish);
      finishWithError(finish, finish->partialInField.empty() ? dictationText::focusMoved
                                                             : dictationText::focusMovedReason);
      return;
    }
  }

  const Profile& profile = finish->dictation->profile;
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
  setOutcomeFor(finish->dictation->generation,
              finish->fallbackNote ? DictationState::error(*finish->fallbackNote) : DictationState::idle());
  clearBrokerField(finish);
  endFinish(finish);
}

void DictationCoordinator::finishWithError(const std::shared_ptr<Finish>& finish, std::string message) {
  // A live dictation's partial stays in the field: say what is there, and
  // keep it as the last typed text, which a rephrase would replace. The
  // whole transcript stays in the popover.
  const std::string_view partial = text::trimmedWhitespaceAndNewlines(finish->partialInField);
  if (!partial.empty()) {
    if (!message.ends_with('.')) message += '.';
    const std::string shown(text::prefixGraphemes(partial, 40));
    message += std::string(" ") + dictationText::partialOnlyPrefix + shown +
               (shown.size() < partial.size() ? "\u2026" : "") + "\"" +
               (finish->transcribed ? dictationText::partialOnlyCopyWhole : ".");
    viewModel_.setLastEmittedText(finish->partialInField);
  }
  setOutcomeFor(finish->dictation->generation, DictationState::error(std::move(message)));
  endFinish(finish);
}

void DictationCoordinator::endFinish(const std::shared_ptr<Finish>& finish) {
  --finishesRunning_;
  showState();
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

}  // namespace quendrix

#include "App/State/DictationCoordinator.h"

#include <utility>

#include "App/Permissions/PermissionsCenter.h"
#include "App/State/DictationParts.h"
#include "QuendrixCore/Support/SystemLog.h"

namespace quendrix {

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

void DictationCoordinator::setOutcomeFor(std::uint64_t generation, DictationState outcome) {
  if (generation == latestGeneration_) outcome_ = std::move(outcome);
  showState();
}

void DictationCoordinator::showState() {
  DictationState shown = recording_            ? DictationState::recording()
                         : finishesRunning_ > 0 ? DictationState::transcribing()
                                                : outcome_;
  if (viewModel_.dictationState() != shown) viewModel_.setDictationState(std::move(shown));
}

void DictationCoordinator::failPress(DictationState error) {
  ++latestGeneration_;  // no finish of an earlier press writes over it
  setOutcomeFor(latestGeneration_, std::move(error));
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
        failPress(DictationState::error(permissions_.soundServerReachable() ? dictationText::microphoneDenied
                                                                            : dictationText::soundServerUnreachable));
        return;
      case PermissionStatus::notRequested:
        failPress(DictationState::error(dictationText::microphoneNotRequested));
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

// MARK: - Models and the engine lane

void DictationCoordinator::prepareModel(const std::shared_ptr<Dictation>& dictation, std::function<void()> then) {
  const WhisperModel selected = viewModel_.selectedModel();
  // One try per dictation: the press's load already answered for its finish.
  if (transcriber_.loadedModel() == selected || dictation->modelTried == selected) {
    then();
    return;
  }
  if (!transcriber_.needsDownload(selected)) {
    dictation->modelTried = selected;
    loadForDictation(dictation, selected, std::move(then));
    return;
  }
  if (transcriber_.loadedModel()) {
    // The loaded model transcribes this dictation; the selected one follows
    // once it is on disk. After a failed download the user tries again by
    // choosing the model again: a dictation does not fetch it once more.
    const auto& failure = viewModel_.modelDownloadFailure();
    if (!failure || failure->model != selected) downloadThenLoad(selected);
    then();
    return;
  }
  // Nothing is loaded that could transcribe: this dictation waits for the download.
  dictation->modelTried = selected;
  writeSystemLog("[Quendrix] finishRecording: waiting for the download of " + std::string(rawValue(selected)));
  modelDownloads_.download(
      selected, liveness_.guard([this, dictation, selected, then](Expected<void, TranscriptionError> downloaded) {
        if (downloaded) {
          loadForDictation(dictation, selected, then);
          return;
        }
        // Stopped for another model: that one is this dictation's now.
        if (downloaded.error().code == TranscriptionError::Code::cancelled && viewModel_.selectedModel() != selected) {
          dictation->modelTried.reset();
          prepareModel(dictation, then);
          return;
        }
        writeSystemLog("[Quendrix] finishRecording: downloading model threw " + downloaded.error().debugDescription());
        dictation->modelError = downloaded.error();
        then();
      }));
}

void DictationCoordinator::loadForDictation(const std::shared_ptr<Dictation>& dictation, WhisperModel model,
                                            std::function<void()> then) {
  writeSystemLog("[Quendrix] finishRecording: loading model " + std::string(rawValue(model)));
  transcriber_.loadModel(model, liveness_.guard([this, dictation, then](Expected<void, TranscriptionError> loaded) {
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
  const WhisperModel selected = viewModel_.selectedModel();
  // A download of a model no longer chosen is of no use, nor what went wrong with it.
  if (modelDownloads_.downloading() && *modelDownloads_.downloading() != selected) modelDownloads_.cancel();
  if (const auto& failure = viewModel_.modelDownloadFailure(); failure && failure->model != selected) {
    viewModel_.setModelDownloadFailure(std::nullopt);
  }
  if (transcriber_.loadedModel() == selected) return;
  // Fetched now, so the download happens while the user looks at the
  // popover, and never in a dictation's way.
  if (transcriber_.needsDownload(selected)) {
    downloadThenLoad(selected);
    return;
  }
  // During a dictation its finish loads the model.
  if (isBusy()) return;
  loadSelectedModel();
}

void DictationCoordinator::downloadThenLoad(WhisperModel model) {
  modelDownloads_.download(model, liveness_.guard([this, model](Expected<void, TranscriptionError> downloaded) {
    // A failure is shown by the model section; the loaded model stays.
    if (downloaded && viewModel_.selectedModel() == model) loadSelectedModel();
  }));
}

void DictationCoordinator::loadSelectedModel() {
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
                             if (loaded) return;
                             writeSystemLog("[Quendrix] loading selected model threw " +
                                            loaded.error().debugDescription());
                             if (!isBusy()) {
                               setOutcomeFor(generation, DictationState::error(localizedDescription(loaded.error())));
                             }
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

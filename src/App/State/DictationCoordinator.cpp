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

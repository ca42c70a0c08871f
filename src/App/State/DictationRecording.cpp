// The dictation coordinator's recording: the press's dictation, its capture, the
// streaming pump and the live partials.

#include <utility>

#include "App/Diagnostics/QuendrixDebugLog.h"
#include "App/State/DictationParts.h"
#include "QuendrixCore/Support/SystemLog.h"

namespace quendrix {

using namespace dictationlog;

void DictationCoordinator::startRecording() {
  if (recording_) return;
  auto dictation = std::make_shared<Dictation>();
  dictation->profile = viewModel_.currentProfile();
  const Profile& profile = dictation->profile;
  // The press takes a generation even if the capture fails to start, so that
  // an earlier finish still under way cannot write over that failure.
  dictation->generation = ++latestGeneration_;
  dictation->session.begin(profile.dictionary);
  recording_ = dictation;
  showState();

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
    setOutcomeFor(dictation->generation,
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
  const Profile& profile = dictation->profile;
  if (profile.streamingMode != StreamingMode::off && transcriber_.supportsStreaming()) {
    startStreamingBranch(dictation);
  }
}

void DictationCoordinator::startStreamingBranch(const std::shared_ptr<Dictation>& dictation) {
  ++pumpToken_;  // cancels a pump still running
  const Profile& profile = dictation->profile;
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

}  // namespace quendrix

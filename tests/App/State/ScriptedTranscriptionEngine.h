#pragma once
// A TranscriptionEngine whose every call is recorded and answered as the test
// scripts it: at once (posted, as the contract wants) or held until the test
// lets it go. Main thread only, like the contract.

#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "QuendrixCore/Transcription/TranscriptionEngine.h"

namespace quendrix::testing {

class ScriptedTranscriptionEngine final : public TranscriptionEngine {
 public:
  using TranscriptionEngine::TranscriptionEngine;

  // --- script ---
  bool streams = true;
  // Like the Whisper adapter: no stream can start before a model is loaded.
  bool refuseStreamWithoutModel = false;
  std::optional<TranscriptionError> loadFails;
  // Final transcripts, in order; "" when none is left. An error fails that one.
  std::deque<Expected<std::string, TranscriptionError>> transcripts;
  // The partial each streaming pass reports, in order; a pass reports nothing
  // when none is left.
  std::deque<std::string> partials;
  // Held operations wait in `held` until release().
  bool holdLoads = false;
  bool holdTranscriptions = false;
  bool holdPasses = false;

  // --- record ---
  std::vector<std::string> calls;  // "load base", "transcribe 16000", "start", "pass 8000", "stop"
  int prepared = 0;                // prepareForDictation() calls
  int inFlight = 0;
  int maxInFlight = 0;
  std::deque<std::function<void()>> held;

  // Forgets the loaded model, as a fresh engine.
  void unload() { loaded_.reset(); }

  // Lets the oldest held operation finish.
  void release() {
    auto next = std::move(held.front());
    held.pop_front();
    next();
  }

  std::optional<WhisperModel> loadedModel() const override { return loaded_; }
  bool supportsStreaming() const override { return streams; }

  void loadModel(WhisperModel model, Completion<void> done) override {
    calls.push_back("load " + std::string(rawValue(model)));
    // A model that is not on disk is downloaded by the load itself: that
    // takes until the test lets it go.
    run(holdLoads || missing.contains(model), [this, model, done = std::move(done)]() mutable {
      if (loadFails) return complete<void>(std::move(done), unexpected(*loadFails));
      missing.erase(model);
      loaded_ = model;
      complete<void>(std::move(done), {});
    });
  }

  void prepareForDictation() override { ++prepared; }

  void transcribe(std::vector<float> samples, Completion<TranscriptionResult> done) override {
    calls.push_back("transcribe " + std::to_string(samples.size()));
    run(holdTranscriptions, [this, done = std::move(done)]() mutable {
      Expected<std::string, TranscriptionError> next = std::string();
      if (!transcripts.empty()) {
        next = std::move(transcripts.front());
        transcripts.pop_front();
      }
      if (!next) return complete<TranscriptionResult>(std::move(done), unexpected(next.error()));
      TranscriptionResult result;
      result.text = *next;
      complete<TranscriptionResult>(std::move(done), std::move(result));
    });
  }

  void startStreaming(PartialCallback onPartial, Completion<void> done) override {
    calls.push_back("start");
    if (refuseStreamWithoutModel && !loaded_) return complete<void>(std::move(done), unexpected(TranscriptionError::modelNotLoaded()));
    partialCallbacks.push_back(onPartial);
    onPartial_ = std::move(onPartial);
    streaming_ = true;
    complete<void>(std::move(done), {});
  }

  void streamSamples(std::vector<float> samples, Completion<void> done) override {
    calls.push_back("pass " + std::to_string(samples.size()));
    run(holdPasses, [this, done = std::move(done)]() mutable {
      if (streaming_ && !partials.empty()) {
        TranscriptionResult partial;
        partial.text = partials.front();
        partials.pop_front();
        onPartial_(partial);
      }
      complete<void>(std::move(done), {});
    });
  }

  void stopStreaming(Completion<std::optional<TranscriptionResult>> done) override {
    calls.push_back("stop");
    streaming_ = false;
    complete<std::optional<TranscriptionResult>>(std::move(done), std::optional<TranscriptionResult>());
  }

  // --- downloads ---
  // Models whose files are not on disk; a finished download takes its model
  // off. Empty: every model is on disk.
  std::set<WhisperModel> missing;
  struct Download {
    WhisperModel model;
    std::stop_token stop;
    DownloadProgress progress;
    Completion<void> done;
  };
  // Every download asked for, in order; each waits for the test.
  std::vector<Download> downloads;

  bool needsDownload(WhisperModel model) const override { return missing.contains(model); }
  void downloadModel(WhisperModel model, std::stop_token stop, DownloadProgress progress,
                     Completion<void> done) override {
    calls.push_back("download " + std::string(rawValue(model)));
    downloads.push_back({model, stop, std::move(progress), std::move(done)});
  }
  // Reports progress of download `index`, as the engine does: posted, and
  // only while it is not stopped.
  void reportDownload(std::size_t index, std::int64_t bytesDone, std::int64_t bytesTotal) {
    const Download& d = downloads.at(index);
    mainExecutor().post([stop = d.stop, progress = d.progress, bytesDone, bytesTotal] {
      if (!stop.stop_requested()) progress(bytesDone, bytesTotal);
    });
  }
  // Ends download `index`; a success puts the model on disk.
  void finishDownload(std::size_t index, Expected<void, TranscriptionError> result = {}) {
    const Download& d = downloads.at(index);
    if (result && !d.stop.stop_requested()) missing.erase(d.model);
    mainExecutor().post([stop = d.stop, done = d.done, result] {
      if (!stop.stop_requested()) done(result);
    });
  }

  // The partial callback of every stream started, in order.
  std::vector<PartialCallback> partialCallbacks;
  // Delivers a partial through the callback of stream `index`, as a late
  // engine thread would.
  void deliverPartial(std::size_t index, const std::string& text) {
    TranscriptionResult partial;
    partial.text = text;
    partialCallbacks.at(index)(partial);
  }

 private:
  // `finish` posts the completion; inFlight counts from the call to then.
  void run(bool hold, std::function<void()> finish) {
    maxInFlight = std::max(maxInFlight, ++inFlight);
    auto wrapped = [this, finish = std::move(finish)] {
      --inFlight;
      finish();
    };
    if (hold) held.push_back(std::move(wrapped));
    else wrapped();
  }

  std::optional<WhisperModel> loaded_;
  PartialCallback onPartial_;
  bool streaming_ = false;
};

}  // namespace quendrix::testing

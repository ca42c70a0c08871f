#pragma once
// The contract between the dictation coordinator and a speech engine.
//
// Main thread only. Every operation is asynchronous: it returns at once and
// calls its completion exactly once, later, on the executor given to the
// constructor (the main thread), never inside the call itself. The engine does
// its work on threads of its own.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "QuendrixCore/Support/Executor.h"
#include "QuendrixCore/Support/Expected.h"
#include "QuendrixCore/Transcription/TranscriptionTypes.h"
#include "QuendrixCore/Transcription/WhisperModel.h"

namespace quendrix {

class TranscriptionEngine {
 public:
  template <class T>
  using Completion = std::function<void(Expected<T, TranscriptionError>)>;
  // Receives partial results while streaming; may be called on any thread.
  using PartialCallback = std::function<void(const TranscriptionResult&)>;
  // Bytes of a model's files received so far, and their total (0 when not
  // known).
  using DownloadProgress = std::function<void(std::int64_t bytesDone, std::int64_t bytesTotal)>;

  explicit TranscriptionEngine(Executor& mainExecutor) : main_(mainExecutor) {}
  virtual ~TranscriptionEngine() = default;
  TranscriptionEngine(const TranscriptionEngine&) = delete;
  TranscriptionEngine& operator=(const TranscriptionEngine&) = delete;

  // The model the last successful loadModel prepared; none before.
  virtual std::optional<WhisperModel> loadedModel() const = 0;
  // Whether the streaming operations work. The coordinator calls them only
  // when this is true.
  virtual bool supportsStreaming() const { return false; }

  // Prepares `model` (downloading it when needed) for later transcriptions.
  // Fails with modelDownloadFailed.
  virtual void loadModel(WhisperModel model, Completion<void> done) = 0;
  // Whether loadModel(model) would have to download the model's files
  // first. Reads the disk briefly. Engines that download nothing answer false.
  virtual bool needsDownload(WhisperModel) const { return false; }
  // Puts `model`'s files on disk without loading them, apart from the
  // transcriptions: the loaded model keeps transcribing meanwhile. `progress`
  // and `done` run on the main executor. Once `stop` is requested (on the main
  // thread) the transfer ends and neither is called again. Fails with
  // modelDownloadFailed, whose description is a sentence for the user.
  // Engines that download nothing succeed at once.
  virtual void downloadModel(WhisperModel model, std::stop_token stop, DownloadProgress progress,
                             Completion<void> done);
  // Transcribes 16 kHz mono samples, full scale +-1.0. Fails with
  // modelNotLoaded or decodingFailed.
  virtual void transcribe(std::vector<float> samples, Completion<TranscriptionResult> done) = 0;

  // A dictation is about to be transcribed (its key went down): an engine may
  // get ready now, while the user speaks, what it gave back while idle.
  // Returns at once and reports nothing; does nothing by default.
  virtual void prepareForDictation() {}

  // Begins streaming; partial results arrive through `onPartial`.
  // Engines that do not stream fail with streamingUnsupported.
  virtual void startStreaming(PartialCallback onPartial, Completion<void> done);
  // Takes all samples of the current recording so far.
  virtual void streamSamples(std::vector<float> samples, Completion<void> done);
  // Ends streaming; gives a final result or none.
  virtual void stopStreaming(Completion<std::optional<TranscriptionResult>> done);

 protected:
  Executor& mainExecutor() const { return main_; }
  // Posts `done(result)` onto the main executor.
  template <class T>
  void complete(Completion<T> done, Expected<T, TranscriptionError> result) const {
    main_.post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  }

 private:
  Executor& main_;
};

}  // namespace quendrix

#pragma once
// The model download under way, at most one: started for a model whose files
// are missing, apart from the engine's transcriptions, its progress and how it
// ended published in the application state, stopped by the user's Cancel or by
// a download of another model. A download of the model already being fetched
// is joined, not started again.
//
// Main thread only.

#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "QuendrixCore/Support/Executor.h"
#include "QuendrixCore/Support/Expected.h"
#include "QuendrixCore/Transcription/TranscriptionEngine.h"
#include "QuendrixCore/Transcription/WhisperModel.h"

namespace quendrix {

class AppViewModel;

class ModelDownloads {
 public:
  // Hears how the download ended: success, the engine's failure, or
  // `cancelled` when it was stopped.
  using Done = std::function<void(Expected<void, TranscriptionError>)>;

  // All must outlive this. Offers cancel() to the state's Cancel operation.
  ModelDownloads(Executor& mainExecutor, AppViewModel& viewModel, TranscriptionEngine& engine);
  ~ModelDownloads();
  ModelDownloads(const ModelDownloads&) = delete;
  ModelDownloads& operator=(const ModelDownloads&) = delete;

  // Fetches `model`'s files; a download of another model is stopped first.
  // `done` (when given) is called exactly once, on the main thread, never
  // inside a call of this class.
  void download(WhisperModel model, Done done = {});
  // Stops the download under way, if any; its waiters hear `cancelled`.
  void cancel();
  // The model being fetched.
  std::optional<WhisperModel> downloading() const;

 private:
  struct Running {
    WhisperModel model;
    std::stop_source stop;
    std::vector<Done> waiters;
  };
  void finished(Expected<void, TranscriptionError> result);
  // Tells the waiters of a download that has ended, after the state shows it.
  void tell(std::vector<Done> waiters, Expected<void, TranscriptionError> result);

  Executor& main_;
  AppViewModel& viewModel_;
  TranscriptionEngine& engine_;
  std::optional<Running> running_;
  Liveness liveness_;
};

}  // namespace quendrix

#include "App/State/ModelDownloads.h"

#include <utility>

#include "App/State/AppViewModel.h"
#include "QuendrixCore/Support/SystemLog.h"

namespace quendrix {

ModelDownloads::ModelDownloads(Executor& mainExecutor, AppViewModel& viewModel, TranscriptionEngine& engine)
    : main_(mainExecutor), viewModel_(viewModel), engine_(engine) {
  viewModel_.setModelDownloadCancel(liveness_.guard([this] { cancel(); }));
}

ModelDownloads::~ModelDownloads() {
  // Touches nothing else: the state may be gone already in tests that rebuild it.
  if (running_) running_->stop.request_stop();
}

std::optional<WhisperModel> ModelDownloads::downloading() const {
  if (!running_) return std::nullopt;
  return running_->model;
}

void ModelDownloads::download(WhisperModel model, Done done) {
  if (running_ && running_->model == model) {
    if (done) running_->waiters.push_back(std::move(done));
    return;
  }
  cancel();
  running_.emplace(Running{model, {}, {}});
  if (done) running_->waiters.push_back(std::move(done));
  writeSystemLog("[Quendrix] downloading model " + std::string(rawValue(model)));
  viewModel_.setModelDownloadFailure(std::nullopt);
  viewModel_.setModelDownload(ModelDownloadProgressState{model, 0, 0});
  engine_.downloadModel(
      model, running_->stop.get_token(),
      liveness_.guard([this, model](std::int64_t bytesDone, std::int64_t bytesTotal) {
        viewModel_.setModelDownload(ModelDownloadProgressState{model, bytesDone, bytesTotal});
      }),
      liveness_.guard([this](Expected<void, TranscriptionError> result) { finished(std::move(result)); }));
}

void ModelDownloads::cancel() {
  if (!running_) return;
  writeSystemLog("[Quendrix] model download of " + std::string(rawValue(running_->model)) + " cancelled");
  // The engine delivers nothing for a stopped download.
  running_->stop.request_stop();
  std::vector<Done> waiters = std::move(running_->waiters);
  running_.reset();
  viewModel_.setModelDownload(std::nullopt);
  tell(std::move(waiters), unexpected(TranscriptionError::cancelled()));
}

void ModelDownloads::finished(Expected<void, TranscriptionError> result) {
  if (!running_) return;
  const WhisperModel model = running_->model;
  std::vector<Done> waiters = std::move(running_->waiters);
  running_.reset();
  if (result) {
    writeSystemLog("[Quendrix] model " + std::string(rawValue(model)) + " downloaded");
  } else {
    writeSystemLog("[Quendrix] model download of " + std::string(rawValue(model)) + " failed");
    viewModel_.setModelDownloadFailure(ModelDownloadFailure{model, result.error().description});
  }
  viewModel_.setModelDownload(std::nullopt);
  tell(std::move(waiters), std::move(result));
}

void ModelDownloads::tell(std::vector<Done> waiters, Expected<void, TranscriptionError> result) {
  if (waiters.empty()) return;
  main_.post(liveness_.guard([waiters = std::move(waiters), result = std::move(result)] {
    for (const auto& waiter : waiters) waiter(result);
  }));
}

}  // namespace quendrix

#include "QuendrixCore/Transcription/TranscriptionEngine.h"

namespace quendrix {

std::string TranscriptionError::debugDescription() const {
  switch (code) {
    case Code::modelDownloadFailed: return "modelDownloadFailed(" + description + ")";
    case Code::decodingFailed: return "decodingFailed(" + description + ")";
    case Code::modelNotLoaded: return "modelNotLoaded";
    case Code::cancelled: return "cancelled";
    case Code::streamingUnsupported: return "streamingUnsupported";
    case Code::streamingNotActive: return "streamingNotActive";
  }
  return "unknown";
}

void TranscriptionEngine::downloadModel(WhisperModel, std::stop_token stop, DownloadProgress,
                                        Completion<void> done) {
  complete<void>([stop, done = std::move(done)](Expected<void, TranscriptionError> r) {
    if (!stop.stop_requested()) done(std::move(r));
  }, {});
}

void TranscriptionEngine::startStreaming(PartialCallback, Completion<void> done) {
  complete<void>(std::move(done), unexpected(TranscriptionError::streamingUnsupported()));
}

void TranscriptionEngine::streamSamples(std::vector<float>, Completion<void> done) {
  complete<void>(std::move(done), unexpected(TranscriptionError::streamingUnsupported()));
}

void TranscriptionEngine::stopStreaming(Completion<std::optional<TranscriptionResult>> done) {
  complete<std::optional<TranscriptionResult>>(std::move(done), std::optional<TranscriptionResult>{});
}

}  // namespace quendrix

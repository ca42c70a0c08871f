#pragma once
// What crosses the boundary between the dictation coordinator and a speech
// engine: results, timed segments and errors.

#include <optional>
#include <string>
#include <vector>

namespace quendrix {

struct TranscriptionSegment {
  std::string text;
  double startSeconds = 0;
  double endSeconds = 0;

  friend bool operator==(const TranscriptionSegment&, const TranscriptionSegment&) = default;
};

struct TranscriptionResult {
  std::string text;
  std::vector<TranscriptionSegment> segments;
  std::optional<std::string> language;  // absent when the engine reports none
  double durationSeconds = 0;

  friend bool operator==(const TranscriptionResult&, const TranscriptionResult&) = default;
};

struct TranscriptionError {
  enum class Code {
    modelDownloadFailed,  // preparing a model failed; `description` is the engine's
    decodingFailed,       // a transcription failed; `description` is the engine's
    modelNotLoaded,
    cancelled,
    streamingUnsupported,
    streamingNotActive,
  };
  Code code = Code::decodingFailed;
  std::string description;  // only for modelDownloadFailed and decodingFailed

  static TranscriptionError modelDownloadFailed(std::string d) { return {Code::modelDownloadFailed, std::move(d)}; }
  static TranscriptionError decodingFailed(std::string d) { return {Code::decodingFailed, std::move(d)}; }
  static TranscriptionError modelNotLoaded() { return {Code::modelNotLoaded, {}}; }
  static TranscriptionError cancelled() { return {Code::cancelled, {}}; }
  static TranscriptionError streamingUnsupported() { return {Code::streamingUnsupported, {}}; }
  static TranscriptionError streamingNotActive() { return {Code::streamingNotActive, {}}; }

  // The generic, technical description shown where no better text exists,
  // e.g. "decodingFailed(model file is truncated)".
  std::string debugDescription() const;

  friend bool operator==(const TranscriptionError&, const TranscriptionError&) = default;
};

}  // namespace quendrix

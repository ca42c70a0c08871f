#pragma once
// The one file of the public model hub that holds each Whisper model, with the
// size and SHA-256 the program trusts. Immutable.

#include <cstdint>
#include <string>
#include <string_view>

#include "QuendrixCore/Transcription/WhisperModel.h"

namespace quendrix {

// The hub folder the files are fetched from; a file's URL is this plus its name.
inline constexpr std::string_view kModelHubBaseUrl = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";

struct ModelHubFile {
  std::string fileName;      // "ggml-base.en.bin"
  std::string sha256;        // lowercase hex; empty means none is known, and the download refuses the file
  std::int64_t sizeBytes = 0;

  friend bool operator==(const ModelHubFile&, const ModelHubFile&) = default;
};

ModelHubFile modelHubFile(WhisperModel model);

}  // namespace quendrix

#pragma once
// Where downloaded models live, and the on-disk checks behind the download
// badges. Reading a path creates nothing; the checks never fail.

#include <cstdint>
#include <filesystem>

#include "QuendrixCore/Transcription/WhisperModel.h"

namespace quendrix::TranscriptionPaths {

// <data folder>/Models (see Support/AppPaths.h).
std::filesystem::path modelsDirectory();
// modelsDirectory()/<engine variant>.
std::filesystem::path directory(WhisperModel model);

// True when the model's folder holds at least one regular file, at any depth,
// hidden files included.
bool isModelDownloaded(WhisperModel model);
// The sum of the sizes of the regular files below the model's folder, hidden
// files (and hidden folders) skipped; 0 when the folder is missing.
std::int64_t modelOnDiskBytes(WhisperModel model);

// The same checks on an explicit folder, for tests and tools.
bool containsRegularFile(const std::filesystem::path& folder);
std::int64_t regularFileBytes(const std::filesystem::path& folder);

}  // namespace quendrix::TranscriptionPaths

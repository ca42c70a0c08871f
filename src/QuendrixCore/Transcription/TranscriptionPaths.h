#pragma once
// Where downloaded models live, and the on-disk checks behind the download
// badges. Reading a path creates nothing; the checks never fail.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "QuendrixCore/Transcription/WhisperModel.h"

namespace quendrix::TranscriptionPaths {

// <data folder>/Models (see Support/AppPaths.h); none when there is no data
// folder at all (no home and no runtime folder), so that nothing is ever
// downloaded relative to the working folder.
std::optional<std::filesystem::path> modelsDirectory();
// Why a model cannot be downloaded or loaded when modelsDirectory() is none.
inline constexpr std::string_view kNoModelsDirectory =
    "there is no folder for models: no XDG_DATA_HOME, home folder or XDG_RUNTIME_DIR was found";
// modelsDirectory()/<engine variant>; none with modelsDirectory().
std::optional<std::filesystem::path> directory(WhisperModel model);

// True when the model's folder holds at least one regular file, at any depth,
// hidden files included.
bool isModelDownloaded(WhisperModel model);
// The sum of the sizes of the regular files below the model's folder, hidden
// files (and hidden folders) skipped; 0 when the folder is missing (or there
// is no models folder).
std::int64_t modelOnDiskBytes(WhisperModel model);

// The same checks on an explicit folder, for tests and tools.
bool containsRegularFile(const std::filesystem::path& folder);
std::int64_t regularFileBytes(const std::filesystem::path& folder);

}  // namespace quendrix::TranscriptionPaths

#pragma once
// Runs the numpy reference scripts (tests/WhisperEngine/reference) that generate random-weight model files and
// compute the Whisper forward pass independently of the engine.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quendrix::whisper::testing {

// Empty when the reference can run here; otherwise why it cannot (for GTEST_SKIP).
std::string referenceUnavailableReason();

// Runs make_model.py with the given options; fails the calling test on a non-zero exit.
bool makeModel(const std::filesystem::path& out, const std::vector<std::string>& options);

// Runs whisper_ref.py with the given options; returns its combined output when it fails.
bool runReference(const std::vector<std::string>& options, std::string* output = nullptr);

std::vector<float> readFloats(const std::filesystem::path& path);
std::vector<std::int32_t> readInts(const std::filesystem::path& path);
std::optional<std::vector<float>> readWavOrRaw(const std::filesystem::path& path);

// 16 kHz mono speech from espeak-ng and sox, as floats; empty when either program is missing.
std::vector<float> synthesiseSpeech(const std::filesystem::path& folder, const std::string& text);

}  // namespace quendrix::whisper::testing

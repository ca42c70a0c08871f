#include "WhisperReference.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "ChildProcess.h"

namespace quendrix::whisper::testing {

namespace {

const char* kPython = "/usr/bin/python3";  // Debian's interpreter, the one with numpy

std::filesystem::path referenceDir() {
  const char* source = std::getenv("QUENDRIX_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "tests" / "WhisperEngine" / "reference";
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string referenceUnavailableReason() {
  if (!std::filesystem::exists(referenceDir() / "whisper_ref.py")) {
    return "reference scripts not found in " + referenceDir().string();
  }
  if (quendrix::testing::runCommand({kPython, "-c", "import numpy"}) != 0) return "numpy is not installed";
  return {};
}

bool makeModel(const std::filesystem::path& out, const std::vector<std::string>& options) {
  std::vector<std::string> argv{kPython, (referenceDir() / "make_model.py").string(), "--out", out.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  return quendrix::testing::runCommand(argv, nullptr, {}, quendrix::testing::kMustHappenWithin) == 0;
}

bool runReference(const std::vector<std::string>& options, std::string* output) {
  std::vector<std::string> argv{kPython, (referenceDir() / "whisper_ref.py").string()};
  argv.insert(argv.end(), options.begin(), options.end());
  return quendrix::testing::runCommand(argv, output, {}, quendrix::testing::kMustHappenWithin) == 0;
}

std::vector<float> readFloats(const std::filesystem::path& path) {
  const std::string bytes = readAll(path);
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

std::vector<std::int32_t> readInts(const std::filesystem::path& path) {
  const std::string bytes = readAll(path);
  std::vector<std::int32_t> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

std::optional<std::vector<float>> readWavOrRaw(const std::filesystem::path& path) {
  const std::string bytes = readAll(path);
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0) {
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
  }
  // Walk the chunks to "data"; the test files are 16-bit PCM.
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      const std::size_t count = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
      std::vector<float> values(count);
      for (std::size_t i = 0; i < count; ++i) {
        std::int16_t s;
        std::memcpy(&s, bytes.data() + at + 8 + 2 * i, 2);
        values[i] = static_cast<float>(s) / 32768.0f;
      }
      return values;
    }
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

std::vector<float> synthesiseSpeech(const std::filesystem::path& folder, const std::string& text) {
  if (!quendrix::testing::haveProgram("espeak-ng") || !quendrix::testing::haveProgram("sox")) return {};
  const auto raw = folder / "speech-22k.wav";
  const auto resampled = folder / "speech-16k.wav";
  if (quendrix::testing::runCommand({"espeak-ng", "-w", raw.string(), text}) != 0) return {};
  if (quendrix::testing::runCommand({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", resampled.string()}) != 0) {
    return {};
  }
  return readWavOrRaw(resampled).value_or(std::vector<float>{});
}

}  // namespace quendrix::whisper::testing

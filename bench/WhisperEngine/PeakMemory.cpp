// Loads one model, transcribes SECONDS of noise with the default options and prints the process's peak resident
// memory and the model file's size, for the engine benchmark to run in a fresh process per model:
//
//   WhisperEnginePeakMemory MODEL.bin SECONDS THREADS   ->   "<peak bytes> <file bytes> <results>"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "WhisperEngine/WhisperEngine.h"

namespace {

long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::char_traits<char>::length(field));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: WhisperEnginePeakMemory MODEL.bin SECONDS THREADS\n");
    return 2;
  }
  auto model = quendrix::whisper::Model::load(argv[1]);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message.c_str());
    return 1;
  }
  std::mt19937 random(1);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  std::vector<float> samples(static_cast<std::size_t>(std::atof(argv[2]) * 16000));
  for (float& s : samples) s = normal(random);
  quendrix::whisper::Session session(*model);
  quendrix::whisper::DecodeOptions options;
  options.threads = std::atoi(argv[3]);
  auto results = session.transcribe(samples, options);
  if (!results) {
    std::fprintf(stderr, "%s\n", results.error().message.c_str());
    return 1;
  }
  std::printf("%ld %llu %zu\n", statusKiB("VmHWM:") * 1024,
              static_cast<unsigned long long>(std::filesystem::file_size(argv[1])), results->size());
  return 0;
}

// Encoder time and decoder time per token of generated models with the real dimensions of tiny and base (random
// weights), at 1, 2, 4 and 8 threads, for a 5 s clip (the encoder over the clip's own length) and the full 30 s
// window; and resident memory after loading and after a transcription, against the file size.
//
// The models are written on first use by tests/WhisperEngine/reference/make_model.py into
// $QUENDRIX_WHISPER_BENCH_DIR (default /tmp/quendrix-whisper-bench) and reused afterwards.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "WhisperEngine/Decoder.h"
#include "WhisperEngine/Encoder.h"
#include "WhisperEngine/Mel.h"
#include "WhisperEngine/WhisperEngine.h"

namespace {

using namespace quendrix::whisper;

struct ModelSpec {
  const char* name;
  const char* preset;
  const char* weights;
};
constexpr ModelSpec kModels[] = {{"tiny-f16", "tiny", "f16"}, {"base-f16", "base", "f16"}, {"base-q5_0", "base", "q5_0"}};

std::filesystem::path modelPath(const ModelSpec& spec) {
  const char* dir = std::getenv("QUENDRIX_WHISPER_BENCH_DIR");
  const std::filesystem::path folder = dir ? dir : "/tmp/quendrix-whisper-bench";
  const auto path = folder / (std::string(spec.name) + ".bin");
  if (!std::filesystem::exists(path)) {
    std::filesystem::create_directories(folder);
    const std::string command = std::string("/usr/bin/python3 '") + QUENDRIX_SOURCE_DIR +
                                "/tests/WhisperEngine/reference/make_model.py' --out '" + path.string() + ".part' --preset " +
                                spec.preset + " --wtype " + spec.weights + " >/dev/null";
    if (std::system(command.c_str()) != 0) return {};
    std::filesystem::rename(path.string() + ".part", path);
  }
  return path;
}

std::shared_ptr<const Model> model(int index) {
  static std::map<int, std::shared_ptr<const Model>> loaded;
  auto& slot = loaded[index];
  if (!slot) {
    auto result = Model::load(modelPath(kModels[index]));
    if (result) slot = *result;
  }
  return slot;
}

std::vector<float> noise(double seconds) {
  std::mt19937 random(1);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  std::vector<float> samples(static_cast<std::size_t>(seconds * kSampleRate));
  for (float& s : samples) s = normal(random);
  return samples;
}

// The encoder frames a clip gets: its own length plus the margin, rounded up to whole seconds; or the full window.
int framesFor(int seconds, const Model& m) {
  const int full = 2 * m.info().audioContext;
  return seconds >= 30 ? full : std::min(full, (seconds * 100 + 100 + 99) / 100 * 100);
}

// Arguments: model index, threads, clip seconds (5 or 30).
void BM_Encoder(benchmark::State& state) {
  const auto m = model(static_cast<int>(state.range(0)));
  if (!m) {
    state.SkipWithError("model could not be generated or loaded");
    return;
  }
  Compute compute(static_cast<int>(state.range(1)));
  const int seconds = static_cast<int>(state.range(2));
  const int frames = framesFor(seconds, *m);
  std::vector<float> mel, encoded;
  logMelSpectrogram(compute, noise(seconds), frames, m->data().melFilters, m->info().melBins, mel);
  for (auto _ : state) {
    encode(compute, m->data(), mel, frames, encoded);
    benchmark::DoNotOptimize(encoded.data());
  }
  state.SetLabel(std::string(kModels[state.range(0)].name) + " ctx=" + std::to_string(frames / 2));
}

// One decoder step after the 4-token prompt, with the cross-attention over the clip's encoder output.
void BM_DecoderToken(benchmark::State& state) {
  const auto m = model(static_cast<int>(state.range(0)));
  if (!m) {
    state.SkipWithError("model could not be generated or loaded");
    return;
  }
  Compute compute(static_cast<int>(state.range(1)));
  const int seconds = static_cast<int>(state.range(2));
  const int frames = framesFor(seconds, *m);
  std::vector<float> encoded(static_cast<std::size_t>(frames / 2) * m->info().audioState, 0.1f);
  DecoderCache cache;
  prepareDecoder(compute, m->data(), encoded, frames / 2, cache);
  const std::vector<int> prompt = {50258, 50259, 50359, 50364};
  std::vector<float> logits;
  decodeTokens(compute, m->data(), cache, prompt, logits);
  const int token = 440;
  for (auto _ : state) {
    rewindDecoder(cache, static_cast<int>(prompt.size()));
    decodeTokens(compute, m->data(), cache, std::span<const int>(&token, 1), logits);
    benchmark::DoNotOptimize(logits.data());
  }
  state.SetLabel(std::string(kModels[state.range(0)].name) + " ctx=" + std::to_string(frames / 2));
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Growth of the resident set from loading a model, and after one 5 s transcription has paged in its weights.
void BM_ResidentMemory(benchmark::State& state) {
  const ModelSpec& spec = kModels[state.range(0)];
  const auto path = modelPath(spec);
  double afterLoad = 0, afterRun = 0;
  for (auto _ : state) {
    const long before = residentKiB();
    auto loaded = Model::load(path);
    if (!loaded) {
      state.SkipWithError(loaded.error().message.c_str());
      return;
    }
    afterLoad = static_cast<double>(residentKiB() - before) * 1024;
    {
      Session session(*loaded);
      DecodeOptions options;
      options.temperatureFallback = false;
      options.sampleLength = 8;
      options.threads = 4;
      auto results = session.transcribe(noise(5), options);
      benchmark::DoNotOptimize(results);
      afterRun = static_cast<double>(residentKiB() - before) * 1024;
    }
  }
  const double file = static_cast<double>(std::filesystem::file_size(path));
  state.counters["file_MB"] = file / 1e6;
  state.counters["rss_load_MB"] = afterLoad / 1e6;
  state.counters["rss_load_x_file"] = afterLoad / file;
  state.counters["rss_transcribed_MB"] = afterRun / 1e6;
  state.counters["rss_transcribed_x_file"] = afterRun / file;
  state.SetLabel(spec.name);
}

void threadsAndClips(benchmark::internal::Benchmark* b) {
  for (int m = 0; m < 3; ++m) {
    for (int seconds : {5, 30}) {
      for (int threads : {1, 2, 4, 8}) b->Args({m, threads, seconds});
    }
  }
}

BENCHMARK(BM_ResidentMemory)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encoder)->Apply(threadsAndClips)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_DecoderToken)->Apply(threadsAndClips)->Unit(benchmark::kMillisecond)->MinTime(0.3);

}  // namespace

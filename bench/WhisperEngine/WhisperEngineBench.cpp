// The engine on generated models with the real dimensions of the catalogue's models (random encoder weights; a
// decoder built to say one short sentence, so that whole transcriptions decode a dictation's worth of tokens):
//   BM_Encoder       encoder over 5 s, 10 s and 30 s windows at 1, 4 and 8 threads
//   BM_DecoderTokens 20 greedy decoder steps after the prompt at 1, 4 and 8 threads, over a 10 s (a short
//                    dictation's) and the 30 s window; per token, wall clock and processor time
//   BM_Product       one encoder MLP product (500 input rows: a 10 s window) per weight type, on the kernel path
//                    this processor takes; run the program again under QUENDRIX_WHISPER_NO_AVX512=1,
//                    QUENDRIX_WHISPER_NO_AVX512=1 QUENDRIX_WHISPER_NO_VNNI=1, QUENDRIX_WHISPER_F32=1 or
//                    QUENDRIX_WHISPER_NO_AVX2=1 for the others (the label names the path)
//   BM_CrossKeysValues  the decoder's cross-attention keys and values from the encoder output (5 s and 10 s)
//   BM_Transcribe5s  a whole 5 s dictation with the default options (10 s window) at 4 and 8 threads, warm session
//   BM_TranscribeAfterPause  the same 5 s dictation right after another, after the session gave its memory back
//                    while idle, and after that with the memory prepared first (as at the key's press)
//   BM_*Busy         the same while one busy loop per core runs in the background (a desktop where a build, a
//                    browser or a call keeps every core taken), so that the thread count can be chosen for it
//   BM_PeakMemory    the peak resident memory of a fresh process that loads the model and transcribes 30 s,
//                    against the model file's size
//
// The models are written on first use by tests/WhisperEngine/reference/make_model.py into
// $QUENDRIX_WHISPER_BENCH_DIR (default /tmp/quendrix-whisper-bench) and reused afterwards. The large ones take a
// minute or two each to write.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "WhisperEngine/Decoder.h"
#include "WhisperEngine/Encoder.h"
#include "WhisperEngine/Kernels.h"
#include "WhisperEngine/Mel.h"
#include "WhisperEngine/ModelData.h"
#include "WhisperEngine/WhisperEngine.h"

namespace {

using namespace quendrix::whisper;

struct ModelSpec {
  const char* name;
  const char* options;
};
// The first five take part in every benchmark; the rest only in the memory one.
constexpr ModelSpec kModels[] = {
    {"tiny-f16", "--preset tiny --wtype f16"},
    {"base.en-f16", "--preset base --vocab en --wtype f16"},
    {"base-q5_0", "--preset base --wtype q5_0"},
    {"large-v3-turbo-q5_0", "--preset large-v3-turbo --vocab v3 --wtype q5_0"},
    {"large-v3-turbo-q8_0", "--preset large-v3-turbo --vocab v3 --wtype q8_0"},
    {"small-f16", "--preset small --wtype f16"},
    {"medium-f16", "--preset medium --wtype f16"},
};
constexpr int kTimedModels = 5;
constexpr int kAllModels = static_cast<int>(std::size(kModels));
// About as many tokens as 5 s of speech gives (byte tokens: 23 of text and two timestamps).
constexpr const char* kSentence = "<|0.00|> Send it to Anna today.<|5.00|>";

std::filesystem::path modelPath(const ModelSpec& spec) {
  const char* dir = std::getenv("QUENDRIX_WHISPER_BENCH_DIR");
  const std::filesystem::path folder = dir ? dir : "/tmp/quendrix-whisper-bench";
  const auto path = folder / (std::string(spec.name) + "-says.bin");
  if (!std::filesystem::exists(path)) {
    std::filesystem::create_directories(folder);
    const std::string command = std::string("/usr/bin/python3 '") + QUENDRIX_SOURCE_DIR +
                                "/tests/WhisperEngine/reference/make_model.py' --out '" + path.string() + ".part' " +
                                spec.options + " --say '" + kSentence + "' >/dev/null";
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

// One spinning thread per core for as long as it lives.
class BusyMachine {
 public:
  explicit BusyMachine(bool on) {
    if (!on) return;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      loops_.emplace_back([this] {
        volatile std::uint64_t counter = 0;
        while (!stop_.load(std::memory_order_relaxed)) counter = counter + 1;
      });
    }
  }
  ~BusyMachine() {
    stop_ = true;
    for (std::thread& t : loops_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> loops_;
};

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

std::vector<float> noise(double seconds) {
  std::mt19937 random(1);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  std::vector<float> samples(static_cast<std::size_t>(seconds * kSampleRate));
  for (float& s : samples) s = normal(random);
  return samples;
}

// Arguments: model index, threads, window seconds, busy machine (0/1).
void BM_Encoder(benchmark::State& state) {
  const auto m = model(static_cast<int>(state.range(0)));
  if (!m) {
    state.SkipWithError("model could not be generated or loaded");
    return;
  }
  Compute compute(static_cast<int>(state.range(1)));
  const int seconds = static_cast<int>(state.range(2));
  const int frames = std::min(seconds * 100, 2 * m->info().audioContext);
  std::vector<float> mel, encoded;
  logMelSpectrogram(compute, noise(seconds), frames, m->data().melFilters, m->info().melBins, mel);
  BusyMachine busy(state.range(3) != 0);
  for (auto _ : state) {
    encode(compute, m->data(), mel, frames, encoded);
    benchmark::DoNotOptimize(encoded.data());
  }
  state.SetLabel(std::string(kModels[state.range(0)].name) + " window=" + std::to_string(seconds) + "s" +
                 (state.range(3) ? " busy" : ""));
}

// Arguments: model index, threads, window seconds. Twenty greedy steps after the prompt, as a short dictation
// decodes them (the self-attention cache grows by one position a step); counters give the time per token, wall
// clock and the calling thread's processor time (at 1 thread the latter does not count time spent waiting for a
// core that other programs hold).
void BM_DecoderTokens(benchmark::State& state) {
  const auto m = model(static_cast<int>(state.range(0)));
  if (!m) {
    state.SkipWithError("model could not be generated or loaded");
    return;
  }
  Compute compute(static_cast<int>(state.range(1)));
  const int seconds = static_cast<int>(state.range(2));
  const int context = std::min(seconds * 50, m->info().audioContext);
  std::vector<float> encoded(static_cast<std::size_t>(context) * m->info().audioState);
  std::mt19937 random(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (float& e : encoded) e = normal(random);
  DecoderCache cache;
  prepareDecoder(compute, m->data(), encoded, context, cache, 228);
  const SpecialTokens& s = m->data().tokenizer.specials();
  std::vector<int> prompt = {s.startOfTranscript};
  if (m->isMultilingual()) prompt.insert(prompt.end(), {s.firstLanguage, s.transcribe});
  std::vector<float> promptLogits;
  decodeTokens(compute, m->data(), cache, prompt, promptLogits);
  constexpr int kTokens = 20;
  std::vector<float> logits;
  double threadSeconds = 0.0, wallSeconds = 0.0;
  for (auto _ : state) {
    const double cpuStart = threadCpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    rewindDecoder(cache, static_cast<int>(prompt.size()));
    logits = promptLogits;
    for (int i = 0; i < kTokens; ++i) {
      const int token = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
      decodeTokens(compute, m->data(), cache, std::span<const int>(&token, 1), logits);
    }
    benchmark::DoNotOptimize(logits.data());
    threadSeconds += threadCpuSeconds() - cpuStart;
    wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  }
  const double tokens = static_cast<double>(state.iterations()) * kTokens;
  state.counters["ms_per_token"] = 1e3 * wallSeconds / tokens;
  state.counters["cpu_ms_per_token"] = 1e3 * threadSeconds / tokens;
  state.SetLabel(std::string(kModels[state.range(0)].name) + " window=" + std::to_string(seconds) + "s " +
                 productPathName(m->data().decoder.front().mlpUp.weight->type));
}

// Arguments: model index, threads.
void BM_Product(benchmark::State& state) {
  const auto m = model(static_cast<int>(state.range(0)));
  if (!m) {
    state.SkipWithError("model could not be generated or loaded");
    return;
  }
  Compute compute(static_cast<int>(state.range(1)));
  const Linear& layer = m->data().encoder.front().mlpUp;
  constexpr int kRows = 500;
  std::mt19937 random(2);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> X(static_cast<std::size_t>(kRows) * layer.weight->columns());
  for (float& x : X) x = normal(random);
  std::vector<float> Y(static_cast<std::size_t>(kRows) * layer.weight->rows());
  for (auto _ : state) {
    linear(compute, X.data(), kRows, layer, Y.data());
    benchmark::DoNotOptimize(Y.data());
  }
  const double flops = 2.0 * kRows * static_cast<double>(layer.weight->columns()) * layer.weight->rows();
  state.counters["GFLOPS"] = benchmark::Counter(flops * state.iterations() / 1e9, benchmark::Counter::kIsRate);
  state.SetLabel(std::string(kModels[state.range(0)].name) + " " + tensorTypeName(layer.weight->type) + " " +
                 productPathName(layer.weight->type));
}

// Arguments: model index, threads, window seconds.
void BM_CrossKeysValues(benchmark::State& state) {
  const auto m = model(static_cast<int>(state.range(0)));
  if (!m) {
    state.SkipWithError("model could not be generated or loaded");
    return;
  }
  Compute compute(static_cast<int>(state.range(1)));
  const int context = std::min(static_cast<int>(state.range(2)) * 50, m->info().audioContext);
  std::vector<float> encoded(static_cast<std::size_t>(context) * m->info().audioState, 0.1f);
  DecoderCache cache;
  for (auto _ : state) {
    prepareDecoder(compute, m->data(), encoded, context, cache, 228);
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::string(kModels[state.range(0)].name) + " window=" + std::to_string(state.range(2)) + "s");
}

// Arguments: model index, threads, busy machine (0/1). A warm session, as the application keeps one after its
// prewarm.
void BM_Transcribe5s(benchmark::State& state) {
  const auto m = model(static_cast<int>(state.range(0)));
  if (!m) {
    state.SkipWithError("model could not be generated or loaded");
    return;
  }
  Session session(m);
  DecodeOptions options;
  options.threads = static_cast<int>(state.range(1));
  const std::vector<float> samples = noise(5.0);
  std::size_t tokens = 0;
  if (!session.transcribe(samples, options)) return;  // warm
  BusyMachine busy(state.range(2) != 0);
  for (auto _ : state) {
    auto results = session.transcribe(samples, options);
    if (!results) {
      state.SkipWithError(results.error().message.c_str());
      return;
    }
    tokens = results->front().tokens.size();
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  state.SetLabel(std::string(kModels[state.range(0)].name) + (state.range(2) ? " busy" : ""));
}

// Arguments: model index, threads, case: 0 right after another transcription, 1 after the session gave its working
// memory back while idle, 2 the same but prepared (Session::prepare) before, as the application does when the
// dictation key goes down. The session's idle release is shortened to 50 ms so that each pause is short; only the
// transcription is timed. Counter: minor page faults of one transcription.
void BM_TranscribeAfterPause(benchmark::State& state) {
  const auto m = model(static_cast<int>(state.range(0)));
  if (!m) {
    state.SkipWithError("model could not be generated or loaded");
    return;
  }
  const int mode = static_cast<int>(state.range(2));
  Session session(m, mode == 0 ? std::chrono::milliseconds(-1) : std::chrono::milliseconds(50));
  DecodeOptions options;
  options.threads = static_cast<int>(state.range(1));
  const std::vector<float> samples = noise(5.0);
  if (!session.transcribe(samples, options)) return;  // warm, as the application's prewarm leaves it
  auto minorFaults = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt);
  };
  double faults = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    if (mode != 0) {
      while (session.workingMemoryBytes() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (mode == 2) session.prepare();
    }
    const double faultsBefore = minorFaults();
    state.ResumeTiming();
    auto results = session.transcribe(samples, options);
    state.PauseTiming();
    faults += minorFaults() - faultsBefore;
    state.ResumeTiming();
    if (!results) {
      state.SkipWithError(results.error().message.c_str());
      return;
    }
  }
  state.counters["page_faults"] = faults / static_cast<double>(state.iterations());
  static const char* const kCases[] = {"right after another", "after a pause", "after a pause, prepared"};
  state.SetLabel(std::string(kModels[state.range(0)].name) + " " + kCases[mode]);
}

// Argument: model index. Runs the peak-memory tool in a fresh process.
void BM_PeakMemory(benchmark::State& state) {
  const ModelSpec& spec = kModels[state.range(0)];
  const auto path = modelPath(spec);
  if (path.empty()) {
    state.SkipWithError("model could not be generated");
    return;
  }
  double peak = 0, file = 0;
  for (auto _ : state) {
    const std::string command = std::string("'") + PEAK_MEMORY_TOOL + "' '" + path.string() + "' 30 8";
    FILE* pipe = popen(command.c_str(), "r");
    unsigned long long peakBytes = 0, fileBytes = 0;
    std::size_t results = 0;
    const int read = pipe ? std::fscanf(pipe, "%llu %llu %zu", &peakBytes, &fileBytes, &results) : 0;
    if (pipe) pclose(pipe);
    if (read != 3) {
      state.SkipWithError("the peak-memory tool failed");
      return;
    }
    peak = static_cast<double>(peakBytes);
    file = static_cast<double>(fileBytes);
  }
  state.counters["file_MB"] = file / 1e6;
  state.counters["peak_MB"] = peak / 1e6;
  state.counters["peak_x_file"] = peak / file;
  state.SetLabel(spec.name);
}

void encoderArgs(benchmark::internal::Benchmark* b) {
  for (int m = 0; m < kTimedModels; ++m) {
    for (int seconds : {5, 10, 30}) {
      for (int threads : {1, 4, 8}) b->Args({m, threads, seconds, 0});
    }
  }
}

void busyEncoderArgs(benchmark::internal::Benchmark* b) {
  for (int m = 0; m < kTimedModels; ++m) {
    for (int threads : {4, 8}) b->Args({m, threads, 10, 1});
  }
}

void transcribeArgs(benchmark::internal::Benchmark* b) {
  for (int m = 0; m < kTimedModels; ++m) {
    for (int threads : {4, 8}) b->Args({m, threads, 0});
  }
}

void busyTranscribeArgs(benchmark::internal::Benchmark* b) {
  for (int m = 0; m < kTimedModels; ++m) {
    for (int threads : {4, 8}) b->Args({m, threads, 1});
  }
}

void decoderArgs(benchmark::internal::Benchmark* b) {
  for (int m = 0; m < kTimedModels - 1; ++m) {  // the q8_0 model decodes as its q5_0 sibling does
    for (int seconds : {10, 30}) {
      for (int threads : {1, 4, 8}) b->Args({m, threads, seconds});
    }
  }
}

BENCHMARK(BM_PeakMemory)->DenseRange(0, kAllModels - 1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transcribe5s)->Apply(transcribeArgs)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Transcribe5s)->Name("BM_Transcribe5sBusy")->Apply(busyTranscribeArgs)->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_TranscribeAfterPause)->ArgsProduct({{0, 1, 2, 3}, {1, 8}, {0, 1, 2}})->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Encoder)->Apply(encoderArgs)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_Encoder)->Name("BM_EncoderBusy")->Apply(busyEncoderArgs)->Unit(benchmark::kMillisecond)->MinTime(0.5)
    ->UseRealTime();
BENCHMARK(BM_Product)->ArgsProduct({{1, 3, 4}, {1, 8}})->Unit(benchmark::kMillisecond)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_CrossKeysValues)->ArgsProduct({{0, 1, 2, 3, 4}, {8}, {5, 10}})->Unit(benchmark::kMillisecond)
    ->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_DecoderTokens)->Apply(decoderArgs)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime()
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

}  // namespace

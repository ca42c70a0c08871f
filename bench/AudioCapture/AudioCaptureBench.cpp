// Silence trim of a minute of audio and ring-buffer writes of capture-sized blocks.

#include <cmath>
#include <random>

#include <benchmark/benchmark.h>

#include "QuendrixCore/AudioCapture/EnergyVAD.h"
#include "QuendrixCore/AudioCapture/RingBuffer.h"

namespace {

using quendrix::EnergyVAD;
using quendrix::RingBuffer;

// 60 s at 16 kHz: quiet noise with speech-like bursts between 5 s and 55 s.
std::vector<float> minuteOfAudio() {
  std::vector<float> samples(960000);
  std::mt19937 random(42);
  std::normal_distribution<float> noise(0.0f, 0.0003f);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = noise(random);
    if (i >= 80000 && i < 880000 && (i / 8000) % 3 != 0) {
      samples[i] += 0.2f * std::sin(static_cast<float>(i) * 0.07f);
    }
  }
  return samples;
}

const EnergyVAD kVAD(16000, 20, 0.0015f, 250);

void BM_TrimSilence60s(benchmark::State& state) {
  const auto audio = minuteOfAudio();
  for (auto _ : state) {
    auto trimmed = kVAD.trimSilence(audio);  // copies the input in, as the coordinator's call does
    benchmark::DoNotOptimize(trimmed.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(audio.size()));
}
BENCHMARK(BM_TrimSilence60s)->Unit(benchmark::kMillisecond);

void BM_VoicedRange60s(benchmark::State& state) {
  const auto audio = minuteOfAudio();
  for (auto _ : state) benchmark::DoNotOptimize(kVAD.voicedRange(audio));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(audio.size()));
}
BENCHMARK(BM_VoicedRange60s)->Unit(benchmark::kMillisecond);

void BM_RingBufferWrite1024(benchmark::State& state) {
  RingBuffer buffer(960000);
  std::vector<float> block(1024, 0.25f);
  for (auto _ : state) benchmark::DoNotOptimize(buffer.write(block));
  state.SetItemsProcessed(state.iterations() * 1024);
  state.SetBytesProcessed(state.iterations() * 1024 * static_cast<int64_t>(sizeof(float)));
}
BENCHMARK(BM_RingBufferWrite1024);

// A full minute drained at the end of a dictation.
void BM_RingBufferDrainFull(benchmark::State& state) {
  RingBuffer buffer(960000);
  std::vector<float> minute(960000, 0.25f);
  for (auto _ : state) {
    state.PauseTiming();
    buffer.write(minute);
    state.ResumeTiming();
    auto samples = buffer.drain();
    benchmark::DoNotOptimize(samples.data());
  }
}
BENCHMARK(BM_RingBufferDrainFull)->Unit(benchmark::kMicrosecond);

}  // namespace

#include "WhisperEngine/Mel.h"

#include <algorithm>
#include <cmath>

namespace quendrix::whisper {

namespace {

constexpr int kBins = kWindow / 2 + 1;  // 201

// Rows 2f and 2f+1 hold the windowed cosine and sine of frequency f, so one matrix product gives the spectrum.
const std::vector<float>& dftTable() {
  static const std::vector<float> table = [] {
    std::vector<float> t(static_cast<std::size_t>(2 * kBins) * kWindow);
    for (int f = 0; f < kBins; ++f) {
      for (int n = 0; n < kWindow; ++n) {
        const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * n / kWindow);
        const double angle = 2.0 * M_PI * static_cast<double>((static_cast<long>(f) * n) % kWindow) / kWindow;
        t[static_cast<std::size_t>(2 * f) * kWindow + n] = static_cast<float>(hann * std::cos(angle));
        t[static_cast<std::size_t>(2 * f + 1) * kWindow + n] = static_cast<float>(-hann * std::sin(angle));
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

void logMelSpectrogram(Compute& compute, std::span<const float> samples, int frames, const std::vector<float>& filters,
                       int melBins, std::vector<float>& out) {
  out.assign(static_cast<std::size_t>(melBins) * frames, 0.0f);
  const std::vector<float>& table = dftTable();
  const long length = static_cast<long>(frames) * kHop;
  const long available = std::min<long>(length, static_cast<long>(samples.size()));
  // Sample j of the zero-padded signal, with the start mirrored as numpy's "reflect" padding does.
  auto sampleAt = [&](long j) -> float {
    if (j < 0) j = -j;
    return j < available ? samples[static_cast<std::size_t>(j)] : 0.0f;
  };
  constexpr int kBlock = 32;
  const int blocks = (frames + kBlock - 1) / kBlock;
  compute.pool().run(blocks, [&](int block, int worker) {
    const int t0 = block * kBlock;
    const int count = std::min(kBlock, frames - t0);
    float* windowed = compute.scratch(worker, 0, static_cast<std::size_t>(kBlock) * kWindow);
    float* spectrum = compute.scratch(worker, 1, static_cast<std::size_t>(kBlock) * 2 * kBins);
    float* mel = compute.scratch(worker, 2, static_cast<std::size_t>(kBlock) * melBins);
    for (int i = 0; i < count; ++i) {
      const long start = static_cast<long>(t0 + i) * kHop - kWindow / 2;
      for (int n = 0; n < kWindow; ++n) windowed[i * kWindow + n] = sampleAt(start + n);
    }
    gemmTransposed(count, 2 * kBins, kWindow, windowed, kWindow, table.data(), kWindow, spectrum, 2 * kBins);
    for (int i = 0; i < count; ++i) {
      float* row = spectrum + static_cast<std::size_t>(i) * 2 * kBins;
      for (int f = 0; f < kBins; ++f) row[f] = row[2 * f] * row[2 * f] + row[2 * f + 1] * row[2 * f + 1];
    }
    gemmTransposed(count, melBins, kBins, spectrum, 2 * kBins, filters.data(), kBins, mel, melBins);
    for (int i = 0; i < count; ++i) {
      for (int b = 0; b < melBins; ++b) {
        out[static_cast<std::size_t>(b) * frames + t0 + i] = std::log10(std::max(mel[i * melBins + b], 1e-10f));
      }
    }
  });
  const float maximum = *std::max_element(out.begin(), out.end());
  for (float& v : out) v = (std::max(v, maximum - 8.0f) + 4.0f) / 4.0f;
}

}  // namespace quendrix::whisper

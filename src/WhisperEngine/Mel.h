#pragma once
// Log-mel spectrogram as Whisper was trained on: 400-point periodic Hann window, hop of 160 samples at 16 kHz,
// power spectrum through the model's mel filter bank, log10 floored at 1e-10 and at 8 below the maximum, then
// scaled as (x + 4) / 4.

#include <span>
#include <vector>

#include "WhisperEngine/Kernels.h"

namespace quendrix::whisper {

constexpr int kSampleRate = 16000;
constexpr int kHop = 160;
constexpr int kWindow = 400;

// Fills `out` with melBins rows of `frames` values. The samples are zero-padded (or cut) to frames * 160, and
// reflected by 200 samples at the start as a centred STFT does; frame t covers samples [160 t - 200, 160 t + 200).
void logMelSpectrogram(Compute& compute, std::span<const float> samples, int frames, const std::vector<float>& filters,
                       int melBins, std::vector<float>& out);

}  // namespace quendrix::whisper

#pragma once
// The audio encoder: two convolutions with GELU, positional embedding, the transformer blocks and the final norm.

#include <stop_token>
#include <vector>

#include "WhisperEngine/Kernels.h"

namespace quendrix::whisper {

// Encodes `frames` mel frames (melBins rows of `frames` values; frames even and at most twice the audio context)
// into frames / 2 rows of audioState values. Returns false when `stop` was requested between layers.
bool encode(Compute& compute, const ModelData& model, const std::vector<float>& mel, int frames,
            std::vector<float>& out, std::stop_token stop = {});

// Floats of working memory encode() takes from the Compute's encoder buffer for `frames` mel frames.
std::size_t encoderWorkingFloats(const HyperParameters& hp, int frames);

// Multi-head attention of `queries` rows against `keys` rows (all of them, no mask). Q, K and V hold rows of
// `heads * headSize` values; the result goes to `out` in the same layout (it may be V itself). `valuesT` takes
// keys x heads x headSize floats of scratch. Parallel over heads and query blocks.
void attendAll(Compute& compute, const float* Q, int queries, const float* K, const float* V, int keys, int heads,
               int headSize, float* valuesT, float* out);

}  // namespace quendrix::whisper

#include "WhisperEngine/Decoder.h"

#include <algorithm>
#include <cmath>

namespace quendrix::whisper {

void prepareDecoder(Compute& compute, const ModelData& model, const std::vector<float>& encoded, int audioContext,
                    DecoderCache& cache, int positions) {
  const HyperParameters& hp = model.hp;
  const int state = hp.textState;
  const int heads = hp.textHeads;
  const int headSize = state / heads;
  const std::size_t size = static_cast<std::size_t>(audioContext) * state;
  cache.audioContext = audioContext;
  cache.length = 0;
  cache.capacity = positions > 0 ? std::min(positions, hp.textContext) : hp.textContext;
  cache.crossKeys.resize(model.decoder.size());
  cache.crossValuesT.resize(model.decoder.size());
  cache.selfKeys.resize(model.decoder.size());
  cache.selfValues.resize(model.decoder.size());
  std::vector<float> values(size);
  for (std::size_t layer = 0; layer < model.decoder.size(); ++layer) {
    const DecoderBlock& block = model.decoder[layer];
    cache.crossKeys[layer].resize(size);
    linear(compute, encoded.data(), audioContext, block.cross.key, cache.crossKeys[layer].data());
    linear(compute, encoded.data(), audioContext, block.cross.value, values.data());
    std::vector<float>& transposed = cache.crossValuesT[layer];
    transposed.resize(size);
    compute.pool().run(heads, [&](int h, int) {
      for (int j = 0; j < audioContext; ++j) {
        for (int d = 0; d < headSize; ++d) {
          transposed[(static_cast<std::size_t>(h) * headSize + d) * audioContext + j] =
              values[static_cast<std::size_t>(j) * state + h * headSize + d];
        }
      }
    });
    // Rows are written before they are read, so a cache kept from an earlier chunk needs no clearing.
    cache.selfKeys[layer].resize(static_cast<std::size_t>(cache.capacity) * state);
    cache.selfValues[layer].resize(static_cast<std::size_t>(cache.capacity) * state);
  }
}

void decodeTokens(Compute& compute, const ModelData& model, DecoderCache& cache, std::span<const int> tokens,
                  std::vector<float>& logits, bool allPositions) {
  const HyperParameters& hp = model.hp;
  const int state = hp.textState;
  const int heads = hp.textHeads;
  const int headSize = state / heads;
  const int n = static_cast<int>(tokens.size());
  const int start = cache.length;
  const std::size_t size = static_cast<std::size_t>(n) * state;
  const float scale = 1.0f / std::sqrt(static_cast<float>(headSize));

  std::vector<float> x(size), normed(size), q(size), attended(size), projected(size), hidden(size * 4);
  std::vector<float> row(static_cast<std::size_t>(state));
  for (int i = 0; i < n; ++i) {
    dequantizeRow(model.tokenEmbedding->type, model.tokenEmbedding->row(tokens[static_cast<std::size_t>(i)]), row.data(), state);
    const float* position = model.decoderPositions.data() + static_cast<std::size_t>(start + i) * state;
    for (int c = 0; c < state; ++c) x[static_cast<std::size_t>(i) * state + c] = row[c] + position[c];
  }

  for (std::size_t layer = 0; layer < model.decoder.size(); ++layer) {
    const DecoderBlock& block = model.decoder[layer];
    float* keys = cache.selfKeys[layer].data();
    float* values = cache.selfValues[layer].data();

    layerNorm(x.data(), n, state, block.attentionNorm, normed.data());
    linear(compute, normed.data(), n, block.attention.query, q.data());
    linear(compute, normed.data(), n, block.attention.key, keys + static_cast<std::size_t>(start) * state);
    linear(compute, normed.data(), n, block.attention.value, values + static_cast<std::size_t>(start) * state);
    // Causal self-attention: token i sees the cached positions up to and including its own.
    compute.pool().run(heads * n, [&](int index, int worker) {
      const int h = index % heads;
      const int i = index / heads;
      const int visible = start + i + 1;
      float* scores = compute.scratch(worker, 1, static_cast<std::size_t>(visible));
      const float* query = q.data() + static_cast<std::size_t>(i) * state + h * headSize;
      gemmTransposed(1, visible, headSize, query, state, keys + h * headSize, state, scores, visible);
      softmaxScaled(scores, visible, scale);
      float* o = attended.data() + static_cast<std::size_t>(i) * state + h * headSize;
      std::fill(o, o + headSize, 0.0f);
      for (int j = 0; j < visible; ++j) {
        const float* v = values + static_cast<std::size_t>(j) * state + h * headSize;
        for (int d = 0; d < headSize; ++d) o[d] += scores[j] * v[d];
      }
    });
    linear(compute, attended.data(), n, block.attention.out, projected.data());
    for (std::size_t i = 0; i < size; ++i) x[i] += projected[i];

    layerNorm(x.data(), n, state, block.crossNorm, normed.data());
    linear(compute, normed.data(), n, block.cross.query, q.data());
    const int audio = cache.audioContext;
    const float* crossKeys = cache.crossKeys[layer].data();
    const float* crossValuesT = cache.crossValuesT[layer].data();
    compute.pool().run(heads * n, [&](int index, int worker) {
      const int h = index % heads;
      const int i = index / heads;
      float* scores = compute.scratch(worker, 1, static_cast<std::size_t>(audio));
      gemmTransposed(1, audio, headSize, q.data() + static_cast<std::size_t>(i) * state + h * headSize, state,
                     crossKeys + h * headSize, state, scores, audio);
      softmaxScaled(scores, audio, scale);
      gemmTransposed(1, headSize, audio, scores, audio, crossValuesT + static_cast<std::size_t>(h) * headSize * audio,
                     audio, attended.data() + static_cast<std::size_t>(i) * state + h * headSize, state);
    });
    linear(compute, attended.data(), n, block.cross.out, projected.data());
    for (std::size_t i = 0; i < size; ++i) x[i] += projected[i];

    layerNorm(x.data(), n, state, block.mlpNorm, normed.data());
    linear(compute, normed.data(), n, block.mlpUp, hidden.data(), Activation::gelu);
    linear(compute, hidden.data(), n, block.mlpDown, projected.data());
    for (std::size_t i = 0; i < size; ++i) x[i] += projected[i];
  }
  cache.length = start + n;

  const int first = allPositions ? 0 : n - 1;
  const int rows = n - first;
  layerNorm(x.data() + static_cast<std::size_t>(first) * state, rows, state, model.decoderNorm, normed.data());
  logits.resize(static_cast<std::size_t>(rows) * hp.vocabularySize);
  static const std::vector<float> kNoBias;
  linear(compute, normed.data(), rows, *model.tokenEmbedding, kNoBias, logits.data());
}

}  // namespace quendrix::whisper

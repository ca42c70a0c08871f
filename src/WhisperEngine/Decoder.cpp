#include "WhisperEngine/Decoder.h"

#include <algorithm>
#include <cmath>

namespace quendrix::whisper {

void releaseDecoder(DecoderCache& cache) {
  cache = DecoderCache{};
}

std::size_t heldBytes(const DecoderCache& cache) {
  std::size_t bytes = 0;
  for (const auto& v : cache.crossKeys) bytes += v.capacity() * sizeof(std::uint16_t);
  for (const auto& v : cache.crossValuesT) bytes += v.capacity() * sizeof(std::uint16_t);
  bytes += (cache.selfKeys.size() + cache.selfValues.size()) * cache.selfFloats * sizeof(float);
  return bytes;
}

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
  const std::size_t selfFloats = static_cast<std::size_t>(cache.capacity) * state;
  if (cache.selfFloats != selfFloats) {
    cache.selfKeys.clear();
    cache.selfValues.clear();
    cache.selfFloats = selfFloats;
  }
  cache.selfKeys.resize(model.decoder.size());
  cache.selfValues.resize(model.decoder.size());
  std::vector<float> projected(size);
  constexpr std::size_t kBlock = 16384;
  const int blocks = static_cast<int>((size + kBlock - 1) / kBlock);
  for (std::size_t layer = 0; layer < model.decoder.size(); ++layer) {
    const DecoderBlock& block = model.decoder[layer];
    std::vector<std::uint16_t>& keys = cache.crossKeys[layer];
    keys.resize(size);
    linear(compute, encoded.data(), audioContext, block.cross.key, projected.data());
    compute.pool().run(blocks, [&](int b, int) {
      const std::size_t begin = static_cast<std::size_t>(b) * kBlock;
      toHalf(projected.data() + begin, keys.data() + begin, std::min(kBlock, size - begin));
    });
    linear(compute, encoded.data(), audioContext, block.cross.value, projected.data());
    std::vector<std::uint16_t>& transposed = cache.crossValuesT[layer];
    transposed.resize(size);
    compute.pool().run(heads, [&](int h, int worker) {
      float* column = compute.scratch(worker, 0, static_cast<std::size_t>(audioContext));
      for (int d = 0; d < headSize; ++d) {
        for (int j = 0; j < audioContext; ++j) column[j] = projected[static_cast<std::size_t>(j) * state + h * headSize + d];
        toHalf(column, transposed.data() + (static_cast<std::size_t>(h) * headSize + d) * audioContext,
               static_cast<std::size_t>(audioContext));
      }
    });
    // Rows are written before they are read, so neither a new cache nor one kept from an earlier window needs
    // clearing.
    if (!cache.selfKeys[layer]) cache.selfKeys[layer].reset(new float[selfFloats]);
    if (!cache.selfValues[layer]) cache.selfValues[layer].reset(new float[selfFloats]);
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
    float* keys = cache.selfKeys[layer].get();
    float* values = cache.selfValues[layer].get();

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
    const std::uint16_t* crossKeys = cache.crossKeys[layer].data();
    const std::uint16_t* crossValuesT = cache.crossValuesT[layer].data();
    compute.pool().run(heads * n, [&](int index, int worker) {
      const int h = index % heads;
      const int i = index / heads;
      float* scores = compute.scratch(worker, 1, static_cast<std::size_t>(audio));
      dotHalfRows(q.data() + static_cast<std::size_t>(i) * state + h * headSize, headSize, crossKeys + h * headSize,
                  static_cast<std::size_t>(state), audio, scores);
      softmaxScaled(scores, audio, scale);
      dotHalfRows(scores, audio, crossValuesT + static_cast<std::size_t>(h) * headSize * audio,
                  static_cast<std::size_t>(audio), headSize,
                  attended.data() + static_cast<std::size_t>(i) * state + h * headSize);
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

#include "WhisperEngine/Decoder.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace quendrix::whisper {

void releaseDecoder(DecoderCache& cache) {
  cache = DecoderCache{};
}

std::size_t heldBytes(const DecoderCache& cache) {
  std::size_t bytes = (cache.crossKeysT.size() + cache.crossValuesT.size()) * cache.crossValues * sizeof(std::uint16_t);
  bytes += (cache.selfKeys.size() + cache.selfValues.size()) * cache.selfFloats * sizeof(float);
  return bytes;
}

void reserveDecoder(const ModelData& model, int audioContext, DecoderCache& cache, int positions, bool touch) {
  const HyperParameters& hp = model.hp;
  const int state = hp.textState;
  const std::size_t size = static_cast<std::size_t>(audioContext) * state;
  const std::size_t layers = model.decoder.size();
  cache.audioContext = audioContext;
  cache.length = 0;
  cache.capacity = positions > 0 ? std::min(positions, hp.textContext) : hp.textContext;
  if (cache.crossValues != size || cache.crossKeysT.size() != layers || !cache.crossBlock.data()) {
    cache.crossKeysT.clear();
    cache.crossValuesT.clear();
    cache.crossBlock = PageBlock();
    cache.crossBlock = PageBlock(2 * layers * size * sizeof(std::uint16_t));
    if (!cache.crossBlock.data()) throw std::bad_alloc();
    cache.crossValues = size;
    auto* base = static_cast<std::uint16_t*>(cache.crossBlock.data());
    for (std::size_t layer = 0; layer < layers; ++layer) {
      cache.crossKeysT.push_back(base + 2 * layer * size);
      cache.crossValuesT.push_back(base + (2 * layer + 1) * size);
    }
  }
  if (touch) cache.crossBlock.touch(2 * layers * size * sizeof(std::uint16_t));
  const std::size_t selfFloats = static_cast<std::size_t>(cache.capacity) * state;
  if (cache.selfFloats != selfFloats) {
    cache.selfKeys.clear();
    cache.selfValues.clear();
    cache.selfFloats = selfFloats;
  }
  cache.selfKeys.resize(layers);
  cache.selfValues.resize(layers);
  for (std::size_t layer = 0; layer < layers; ++layer) {
    // Rows are written before they are read, so neither a new cache nor one kept from an earlier window needs
    // clearing; rows never fed are never paged in.
    if (!cache.selfKeys[layer]) cache.selfKeys[layer].reset(new float[selfFloats]);
    if (!cache.selfValues[layer]) cache.selfValues[layer].reset(new float[selfFloats]);
  }
}

void prepareDecoder(Compute& compute, const ModelData& model, const std::vector<float>& encoded, int audioContext,
                    DecoderCache& cache, int positions) {
  const std::size_t layers = model.decoder.size();
  reserveDecoder(model, audioContext, cache, positions);
  std::vector<ProductSpec> products;
  for (std::size_t layer = 0; layer < layers; ++layer) {
    const DecoderBlock& block = model.decoder[layer];
    products.push_back({block.cross.key.weight, &block.cross.key.bias});
    products.push_back({block.cross.value.weight, &block.cross.value.bias});
  }
  // Both transposed (position last), as the decoder's products read them.
  linearTiles(
      compute, encoded.data(), audioContext, products,
      [&](int, int, int, int worker, std::size_t& ld) {
        ld = kTileOutputs;
        return compute.scratch(worker, 2, static_cast<std::size_t>(kTileInputs) * kTileOutputs);
      },
      [&](int j, int m0, int count, int n0, int rows, const float* tile, std::size_t ld) {
        const std::size_t layer = static_cast<std::size_t>(j / 2);
        std::uint16_t* target = j % 2 == 0 ? cache.crossKeysT[layer] : cache.crossValuesT[layer];
        float column[kTileInputs];
        for (int r = 0; r < rows; ++r) {
          for (int i = 0; i < count; ++i) column[i] = tile[i * ld + r];
          toHalf(column, target + static_cast<std::size_t>(n0 + r) * audioContext + m0, static_cast<std::size_t>(count));
        }
      });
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
    const Linear* projections[] = {&block.attention.query, &block.attention.key, &block.attention.value};
    float* const projected3[] = {q.data(), keys + static_cast<std::size_t>(start) * state,
                                 values + static_cast<std::size_t>(start) * state};
    linearSeveral(compute, normed.data(), n, projections, projected3);
    // Causal self-attention: token i sees the cached positions up to and including its own.
    const std::size_t cachedBytes = static_cast<std::size_t>(n) * (start + n) * state * 2 * sizeof(float);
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
    }, compute.threadsFor(cachedBytes));
    linear(compute, attended.data(), n, block.attention.out, projected.data());
    for (std::size_t i = 0; i < size; ++i) x[i] += projected[i];

    layerNorm(x.data(), n, state, block.crossNorm, normed.data());
    linear(compute, normed.data(), n, block.cross.query, q.data());
    const int audio = cache.audioContext;
    const std::uint16_t* crossKeysT = cache.crossKeysT[layer];
    const std::uint16_t* crossValuesT = cache.crossValuesT[layer];
    const std::size_t crossBytes = static_cast<std::size_t>(n) * 2 * cache.crossValues * sizeof(std::uint16_t);
    compute.pool().run(heads * n, [&](int index, int worker) {
      const int h = index % heads;
      const int i = index / heads;
      float* scores = compute.scratch(worker, 1, static_cast<std::size_t>(audio));
      dotHalfColumns(q.data() + static_cast<std::size_t>(i) * state + h * headSize, headSize,
                     crossKeysT + static_cast<std::size_t>(h) * headSize * audio, static_cast<std::size_t>(audio), audio,
                     scores);
      softmaxScaled(scores, audio, scale);
      dotHalfRows(scores, audio, crossValuesT + static_cast<std::size_t>(h) * headSize * audio,
                  static_cast<std::size_t>(audio), headSize,
                  attended.data() + static_cast<std::size_t>(i) * state + h * headSize);
    }, compute.threadsFor(crossBytes));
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

#include "WhisperEngine/Encoder.h"

#include <algorithm>
#include <cmath>

namespace quendrix::whisper {

namespace {

// The convolution kernels are stored as {3, inputs, outputs}: read each output channel's 3 x inputs values as one
// matrix row, so a convolution is a matrix product with the unfolded input.
Tensor asMatrix(const Tensor& conv) {
  Tensor m = conv;
  m.ne[0] = conv.ne[0] * conv.ne[1];
  m.ne[1] = conv.ne[2];
  m.ne[2] = 1;
  m.rowBytes = conv.rowBytes * static_cast<std::size_t>(conv.ne[1]);
  return m;
}

// Unfolds a kernel-3, padding-1 convolution input. `input(c, t)` reads channel c at time t.
template <class Read>
void unfold(int outFrames, int channels, int stride, int inFrames, Read input, std::vector<float>& columns) {
  columns.resize(static_cast<std::size_t>(outFrames) * channels * 3);
  for (int t = 0; t < outFrames; ++t) {
    float* row = columns.data() + static_cast<std::size_t>(t) * channels * 3;
    for (int c = 0; c < channels; ++c) {
      for (int k = 0; k < 3; ++k) {
        const int source = t * stride + k - 1;
        row[c * 3 + k] = source >= 0 && source < inFrames ? input(c, source) : 0.0f;
      }
    }
  }
}

}  // namespace

void attendAll(Compute& compute, const float* Q, int queries, const float* K, const float* V, int keys, int heads,
               int headSize, float* out) {
  const int state = heads * headSize;
  // Values transposed per head ([head][d][key]) so that both products read contiguous rows.
  std::vector<float> valuesT(static_cast<std::size_t>(state) * keys);
  compute.pool().run(heads, [&](int h, int) {
    for (int j = 0; j < keys; ++j) {
      for (int d = 0; d < headSize; ++d) {
        valuesT[(static_cast<std::size_t>(h) * headSize + d) * keys + j] = V[static_cast<std::size_t>(j) * state + h * headSize + d];
      }
    }
  });
  const float scale = 1.0f / std::sqrt(static_cast<float>(headSize));
  constexpr int kBlock = 32;
  const int blocks = (queries + kBlock - 1) / kBlock;
  compute.pool().run(heads * blocks, [&](int index, int worker) {
    const int h = index / blocks;
    const int q0 = (index % blocks) * kBlock;
    const int count = std::min(kBlock, queries - q0);
    float* scores = compute.scratch(worker, 1, static_cast<std::size_t>(kBlock) * keys);
    gemmTransposed(count, keys, headSize, Q + static_cast<std::size_t>(q0) * state + h * headSize, state,
                   K + h * headSize, state, scores, keys);
    for (int i = 0; i < count; ++i) {
      float* row = scores + static_cast<std::size_t>(i) * keys;
      softmaxScaled(row, keys, scale);
    }
    gemmTransposed(count, headSize, keys, scores, keys, valuesT.data() + static_cast<std::size_t>(h) * headSize * keys,
                   keys, out + static_cast<std::size_t>(q0) * state + h * headSize, state);
  });
}

bool encode(Compute& compute, const ModelData& model, const std::vector<float>& mel, int frames,
            std::vector<float>& out, std::stop_token stop) {
  const HyperParameters& hp = model.hp;
  const int state = hp.audioState;
  const int melBins = hp.melBins;
  const int context = frames / 2;

  std::vector<float> columns;
  unfold(frames, melBins, 1, frames, [&](int c, int t) { return mel[static_cast<std::size_t>(c) * frames + t]; }, columns);
  std::vector<float> first(static_cast<std::size_t>(frames) * state);
  linear(compute, columns.data(), frames, asMatrix(*model.conv1), model.conv1Bias, first.data(), Activation::gelu);
  unfold(context, state, 2, frames, [&](int c, int t) { return first[static_cast<std::size_t>(t) * state + c]; }, columns);
  std::vector<float> x(static_cast<std::size_t>(context) * state);
  linear(compute, columns.data(), context, asMatrix(*model.conv2), model.conv2Bias, x.data(), Activation::gelu);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += model.encoderPositions[i];
  if (stop.stop_requested()) return false;

  const std::size_t size = static_cast<std::size_t>(context) * state;
  std::vector<float> normed(size), q(size), k(size), v(size), attended(size), projected(size);
  std::vector<float> hidden(size * 4);
  const int heads = hp.audioHeads;
  for (const EncoderBlock& block : model.encoder) {
    layerNorm(compute, x.data(), context, state, block.attentionNorm, normed.data());
    linear(compute, normed.data(), context, block.attention.query, q.data());
    linear(compute, normed.data(), context, block.attention.key, k.data());
    linear(compute, normed.data(), context, block.attention.value, v.data());
    attendAll(compute, q.data(), context, k.data(), v.data(), context, heads, state / heads, attended.data());
    linear(compute, attended.data(), context, block.attention.out, projected.data());
    addInPlace(compute, x.data(), projected.data(), size);

    layerNorm(compute, x.data(), context, state, block.mlpNorm, normed.data());
    linear(compute, normed.data(), context, block.mlpUp, hidden.data(), Activation::gelu);
    linear(compute, hidden.data(), context, block.mlpDown, projected.data());
    addInPlace(compute, x.data(), projected.data(), size);
    if (stop.stop_requested()) return false;
  }
  out.resize(size);
  layerNorm(compute, x.data(), context, state, model.encoderNorm, out.data());
  return true;
}

}  // namespace quendrix::whisper

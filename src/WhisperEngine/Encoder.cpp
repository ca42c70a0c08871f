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
void unfold(Compute& compute, int outFrames, int channels, int stride, int inFrames, Read input, float* columns) {
  compute.pool().run(outFrames, [&](int t, int) {
    float* row = columns + static_cast<std::size_t>(t) * channels * 3;
    for (int c = 0; c < channels; ++c) {
      for (int k = 0; k < 3; ++k) {
        const int source = t * stride + k - 1;
        row[c * 3 + k] = source >= 0 && source < inFrames ? input(c, source) : 0.0f;
      }
    }
  });
}

}  // namespace

void attendAll(Compute& compute, const float* Q, int queries, const float* K, const float* V, int keys, int heads,
               int headSize, float* valuesT, float* out) {
  const int state = heads * headSize;
  // Values transposed per head ([head][d][key]) so that both products read contiguous rows.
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
  // A task takes one head and a run of its query blocks, so that the head's keys are prepared once per task; runs
  // are short enough that every thread gets several tasks.
  const int runs = std::min(blocks, std::max(1, (4 * compute.threads() + heads - 1) / heads));
  const int perRun = (blocks + runs - 1) / runs;
  compute.pool().run(heads * runs, [&](int index, int worker) {
    const int h = index / runs;
    const int firstBlock = (index % runs) * perRun;
    const int lastBlock = std::min(blocks, firstBlock + perRun);
    if (firstBlock >= lastBlock) return;
    float* scores = compute.scratch(worker, 1, static_cast<std::size_t>(kBlock) * keys);
    float* prepared = compute.scratch(worker, 0, static_cast<std::size_t>(headSize) * keys);
    prepareKeys(keys, headSize, K + h * headSize, state, prepared);
    for (int block = firstBlock; block < lastBlock; ++block) {
      const int q0 = block * kBlock;
      const int count = std::min(kBlock, queries - q0);
      queryKeyScores(count, keys, headSize, Q + static_cast<std::size_t>(q0) * state + h * headSize, state,
                     K + h * headSize, state, prepared, scores);
      for (int i = 0; i < count; ++i) {
        float* row = scores + static_cast<std::size_t>(i) * keys;
        softmaxScaled(row, keys, scale);
      }
      gemmTransposed(count, headSize, keys, scores, keys, valuesT + static_cast<std::size_t>(h) * headSize * keys,
                     keys, out + static_cast<std::size_t>(q0) * state + h * headSize, state);
    }
  });
}

std::size_t encoderWorkingFloats(const HyperParameters& hp, int frames) {
  const std::size_t size = static_cast<std::size_t>(frames / 2) * hp.audioState;
  const std::size_t firstColumns = static_cast<std::size_t>(frames) * hp.melBins * 3;
  return std::max(5 * size, 2 * size + firstColumns);
}

// All activations live in one array of five [context x state] parts, reused stage by stage:
//   x | normed | work (three parts)
// conv1 reads its unfolded input from `work` and writes twice the context (frames rows) over x and normed; conv2
// unfolds that into work and writes x. In each block q, k and v fill work; the transposed values go to normed, the
// attention output over v and its projection over q. The MLP runs on half the rows at a time, its hidden layer in
// the first two parts of work and its output in the third.
bool encode(Compute& compute, const ModelData& model, const std::vector<float>& mel, int frames,
            std::vector<float>& out, std::stop_token stop) {
  const HyperParameters& hp = model.hp;
  const int state = hp.audioState;
  const int melBins = hp.melBins;
  const int context = frames / 2;

  const std::size_t size = static_cast<std::size_t>(context) * state;
  float* arena = compute.buffer(Compute::Buffer::encoder, encoderWorkingFloats(hp, frames));
  float* x = arena;
  float* normed = arena + size;
  float* work = arena + 2 * size;

  unfold(compute, frames, melBins, 1, frames, [&](int c, int t) { return mel[static_cast<std::size_t>(c) * frames + t]; }, work);
  float* first = arena;  // frames rows: x and normed
  linear(compute, work, frames, asMatrix(*model.conv1), model.conv1Bias, first, Activation::gelu);
  unfold(compute, context, state, 2, frames, [&](int c, int t) { return first[static_cast<std::size_t>(t) * state + c]; }, work);
  linear(compute, work, context, asMatrix(*model.conv2), model.conv2Bias, x, Activation::gelu);
  addInPlace(compute, x, model.encoderPositions.data(), size);
  if (stop.stop_requested()) return false;

  float* q = work;
  float* k = work + size;
  float* v = work + 2 * size;
  const int heads = hp.audioHeads;
  const int mlpRows = std::max(1, context / 2);
  for (const EncoderBlock& block : model.encoder) {
    layerNorm(compute, x, context, state, block.attentionNorm, normed);
    linear(compute, normed, context, block.attention.query, q);
    linear(compute, normed, context, block.attention.key, k);
    linear(compute, normed, context, block.attention.value, v);
    attendAll(compute, q, context, k, v, context, heads, state / heads, /*valuesT=*/normed, /*out=*/v);
    linear(compute, v, context, block.attention.out, q);
    addInPlace(compute, x, q, size);

    layerNorm(compute, x, context, state, block.mlpNorm, normed);
    float* hidden = work;
    float* projected = work + 2 * size;
    for (int m0 = 0; m0 < context; m0 += mlpRows) {
      const int rows = std::min(mlpRows, context - m0);
      const std::size_t offset = static_cast<std::size_t>(m0) * state;
      linear(compute, normed + offset, rows, block.mlpUp, hidden, Activation::gelu);
      linear(compute, hidden, rows, block.mlpDown, projected + offset);
    }
    addInPlace(compute, x, projected, size);
    if (stop.stop_requested()) return false;
  }
  out.resize(size);
  layerNorm(compute, x, context, state, model.encoderNorm, out.data());
  return true;
}

}  // namespace quendrix::whisper

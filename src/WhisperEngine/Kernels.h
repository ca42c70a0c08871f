#pragma once
// The numeric kernels of the encoder and decoder: matrix products against stored weights (any tensor type,
// dequantised a panel at a time so that no weight is ever held as a whole f32 copy), layer norm, GELU, softmax.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "WhisperEngine/ModelData.h"
#include "WhisperEngine/ThreadPool.h"

namespace quendrix::whisper {

// The pool and per-thread scratch memory of one Session.
class Compute {
 public:
  explicit Compute(int threads);
  ThreadPool& pool() { return pool_; }
  int threads() const { return pool_.size(); }
  // The threads a parallel loop that reads `bytes` of memory (weights, caches) should take: one per
  // kBytesPerThread, at least one, at most threads(). The decoder's loops range from a few kilobytes (attention
  // over a short text) to tens of megabytes (the logits), and handing a loop out costs a few microseconds per
  // thread.
  static constexpr std::size_t kBytesPerThread = std::size_t{96} << 10;
  int threadsFor(std::size_t bytes) const {
    return static_cast<int>(std::clamp<std::size_t>(bytes / kBytesPerThread, 1, static_cast<std::size_t>(threads())));
  }
  // Scratch of at least `count` floats owned by `worker`; `slot` tells apart buffers used at the same time.
  float* scratch(int worker, int slot, std::size_t count);

  // Working arrays of the encoder and decoder, kept from run to run so that each pass does not map, fault in
  // and zero fresh memory. Contents are left from the previous use.
  enum class Buffer { encoder, decoderInput, packedWeights, count };
  float* buffer(Buffer which, std::size_t count);
  // Working bytes of the integer products (the quantized activations of one product), kept the same way.
  std::uint8_t* byteBuffer(std::size_t count);
  // Gives the working arrays back to the system (they are as large as the encoder's activations).
  void releaseBuffers();
  // The same, and the per-thread scratch too.
  void releaseAll();
  std::size_t heldBytes() const;
  // The largest size each array was asked for is remembered from forgetPeaks() on; restorePeaks() builds every
  // array at that size again, each page touched, so that a run after releaseAll() finds them as the previous
  // run left them.
  void forgetPeaks();
  void restorePeaks();

 private:
  ThreadPool pool_;
  std::vector<std::vector<float>> buffers_{static_cast<std::size_t>(Buffer::count)};
  std::vector<std::uint8_t> bytes_;
  std::vector<std::vector<float>> scratch_;  // worker * kSlots + slot
  std::vector<std::size_t> bufferPeaks_ = std::vector<std::size_t>(static_cast<std::size_t>(Buffer::count));
  std::vector<std::size_t> scratchPeaks_;
  std::size_t bytesPeak_ = 0;
  static constexpr int kSlots = 3;
};

// Y[m * ldy + n] = sum over k of X[m * ldx + k] * W[n * ldw + k]. Serial; for use inside a pool task.
void gemmTransposed(int M, int N, int K, const float* X, std::size_t ldx, const float* W, std::size_t ldw, float* Y,
                    std::size_t ldy);

// Attention scores in two steps, both serial: the keys are prepared once (into size x keys floats, transposed
// where the kernels want that), then scores[i * keys + j] = row i of Q . row j of K for any number of query rows
// and `keys` key rows of `size` values (rows ldq and ldk values apart).
void prepareKeys(int keys, int size, const float* K, std::size_t ldk, float* prepared);
void queryKeyScores(int count, int keys, int size, const float* Q, std::size_t ldq, const float* K, std::size_t ldk,
                    const float* prepared, float* scores);

// y[r] = x . row r for `count` half-precision rows of n values, `stride` values apart. Serial.
void dotHalfRows(const float* x, int n, const std::uint16_t* rows, std::size_t stride, int count, float* y);
// y[c] = sum over i < n of x[i] * rows[i * stride + c], for c < count: x times n half-precision rows of `count`
// values. Serial.
void dotHalfColumns(const float* x, int n, const std::uint16_t* rows, std::size_t stride, int count, float* y);
// Rounds n floats to half precision (to nearest, ties to even).
void toHalf(const float* src, std::uint16_t* dst, std::size_t n);

enum class Activation { none, gelu };

// Y (M rows of weight.rows()) = X (M rows of weight.columns()) times the weight's transpose, plus bias, then the
// activation. Parallel over the Compute's pool.
//
// How the product is computed depends on the weight type and the processor (productKind): f32 products of the
// weights converted a panel at a time; for q5_0 and q8_0 weights, integer products of the stored blocks with the
// activations quantized to int8 per block of 32 (results differ from the f32 products by about 0.1-1 % of their
// scale); for f16 weights on processors with AVX-512 BF16, products of bfloat16 values (a few 0.1 %).
void linear(Compute& compute, const float* X, int M, const Tensor& weight, const std::vector<float>& bias, float* Y,
            Activation activation = Activation::none);
inline void linear(Compute& compute, const float* X, int M, const Linear& layer, float* Y,
                   Activation activation = Activation::none) {
  linear(compute, X, M, *layer.weight, layer.bias, Y, activation);
}
// Several layers of the same input width over the same input rows, outputs[j] = X times layers[j] (plus bias), in
// one parallel loop where the decoder's few rows allow (the self-attention's query, key and value), else one after
// the other.
void linearSeveral(Compute& compute, const float* X, int M, std::span<const Linear* const> layers,
                   std::span<float* const> outputs);

// Several products of the same input rows at once (one parallel loop for all of them), each output tile handed
// over as soon as it is finished, so that callers can store results in their own layout and precision.
struct ProductSpec {
  const Tensor* weight = nullptr;
  const std::vector<float>* bias = nullptr;  // never null; empty when the layer has none
};
// Tiles are at most kTileInputs rows of kTileOutputs outputs.
constexpr int kTileInputs = 64;
constexpr int kTileOutputs = 96;
// Where the tile of input rows from m0 and outputs from n0 of product j goes: a pointer, and its row stride in
// `ld`. Tiles are computed at once on different threads; `worker` lets a tile go to per-thread scratch (slot 2).
using TilePlace = std::function<float*(int j, int m0, int n0, int worker, std::size_t& ld)>;
// Called with each finished tile (bias added): `count` input rows of `rows` outputs.
using TileDone = std::function<void(int j, int m0, int count, int n0, int rows, const float* tile, std::size_t ld)>;
void linearTiles(Compute& compute, const float* X, int M, std::span<const ProductSpec> products,
                 const TilePlace& place, const TileDone& done);

enum class ProductKind { f32, integer, bf16 };
ProductKind productKind(TensorType type);
// The instruction set of the products of a weight type, for benchmark labels: "avx512-vnni", "avx2", "f32", ...
const char* productPathName(TensorType type);

// Normalises each of M rows of N values (epsilon 1e-5) and applies the norm's weight and bias.
void layerNorm(const float* X, int M, int N, const LayerNorm& norm, float* Y);
// The same over the Compute's pool, for many rows.
void layerNorm(Compute& compute, const float* X, int M, int N, const LayerNorm& norm, float* Y);
// x[i] += y[i], over the pool.
void addInPlace(Compute& compute, float* x, const float* y, std::size_t count);

float gelu(float x);
// gelu() over n values, vectorised where the processor allows (absolute error below 1e-7 of the exact form).
void geluRow(float* values, int n);

// In-place softmax of n values; returns nothing useful when all are -infinity (they become 0).
void softmax(float* values, int n);
// softmax(values * scale), vectorised where the processor allows (relative error about 2e-7).
void softmaxScaled(float* values, int n, float scale);

}  // namespace quendrix::whisper

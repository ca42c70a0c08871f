#include "WhisperEngine/Kernels.h"

#include "WhisperEngine/PackedKernels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quendrix::whisper {

Compute::Compute(int threads) : pool_(threads) {
  scratch_.resize(static_cast<std::size_t>(pool_.size()) * kSlots);
}

float* Compute::scratch(int worker, int slot, std::size_t count) {
  std::vector<float>& buffer = scratch_[static_cast<std::size_t>(worker) * kSlots + static_cast<std::size_t>(slot)];
  if (buffer.size() < count) buffer.resize(count);
  return buffer.data();
}

float* Compute::buffer(Buffer which, std::size_t count) {
  std::vector<float>& b = buffers_[static_cast<std::size_t>(which)];
  if (b.size() < count) b.resize(count);
  return b.data();
}

std::uint8_t* Compute::byteBuffer(std::size_t count) {
  if (bytes_.size() < count) bytes_.resize(count);
  return bytes_.data();
}

void Compute::releaseBuffers() {
  for (std::vector<float>& b : buffers_) std::vector<float>().swap(b);
  std::vector<std::uint8_t>().swap(bytes_);
}

void Compute::releaseAll() {
  releaseBuffers();
  for (std::vector<float>& b : scratch_) std::vector<float>().swap(b);
}

std::size_t Compute::heldBytes() const {
  std::size_t bytes = 0;
  for (const std::vector<float>& b : buffers_) bytes += b.capacity() * sizeof(float);
  for (const std::vector<float>& b : scratch_) bytes += b.capacity() * sizeof(float);
  return bytes + bytes_.capacity();
}

namespace {

void gemmScalar(int M, int N, int K, const float* X, std::size_t ldx, const float* W, std::size_t ldw, float* Y,
                std::size_t ldy) {
  for (int m = 0; m < M; ++m) {
    for (int n = 0; n < N; ++n) {
      float sum = 0.0f;
      const float* x = X + m * ldx;
      const float* w = W + n * ldw;
      for (int k = 0; k < K; ++k) sum += x[k] * w[k];
      Y[m * ldy + n] = sum;
    }
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) inline float horizontalSum(__m256 v) {
  __m128 low = _mm256_castps256_ps128(v);
  const __m128 high = _mm256_extractf128_ps(v, 1);
  low = _mm_add_ps(low, high);
  __m128 shuffled = _mm_movehdup_ps(low);
  __m128 sums = _mm_add_ps(low, shuffled);
  shuffled = _mm_movehl_ps(shuffled, sums);
  sums = _mm_add_ss(sums, shuffled);
  return _mm_cvtss_f32(sums);
}

// MR rows of X against NR rows of W: MR * NR accumulators stay in registers (4 x 3 uses all 16).
template <int MR, int NR>
__attribute__((target("avx2,fma"))) inline void microKernel(int K, const float* X, std::size_t ldx, const float* W,
                                                            std::size_t ldw, float* Y, std::size_t ldy) {
  __m256 acc[MR][NR];
  for (int i = 0; i < MR; ++i)
    for (int j = 0; j < NR; ++j) acc[i][j] = _mm256_setzero_ps();
  int k = 0;
  for (; k + 8 <= K; k += 8) {
    __m256 w[NR];
    for (int j = 0; j < NR; ++j) w[j] = _mm256_loadu_ps(W + j * ldw + k);
    for (int i = 0; i < MR; ++i) {
      const __m256 x = _mm256_loadu_ps(X + i * ldx + k);
      for (int j = 0; j < NR; ++j) acc[i][j] = _mm256_fmadd_ps(x, w[j], acc[i][j]);
    }
  }
  for (int i = 0; i < MR; ++i) {
    for (int j = 0; j < NR; ++j) {
      float sum = horizontalSum(acc[i][j]);
      for (int t = k; t < K; ++t) sum += X[i * ldx + t] * W[j * ldw + t];
      Y[i * ldy + j] = sum;
    }
  }
}

template <int MR>
__attribute__((target("avx2,fma"))) inline void rowBlock(int N, int K, const float* X, std::size_t ldx,
                                                         const float* W, std::size_t ldw, float* Y, std::size_t ldy) {
  int n = 0;
  for (; n + 3 <= N; n += 3) microKernel<MR, 3>(K, X, ldx, W + n * ldw, ldw, Y + n, ldy);
  for (; n < N; ++n) microKernel<MR, 1>(K, X, ldx, W + n * ldw, ldw, Y + n, ldy);
}

__attribute__((target("avx2,fma"))) void gemmAvx2(int M, int N, int K, const float* X, std::size_t ldx,
                                                  const float* W, std::size_t ldw, float* Y, std::size_t ldy) {
  int m = 0;
  for (; m + 4 <= M; m += 4) rowBlock<4>(N, K, X + m * ldx, ldx, W, ldw, Y + m * ldy, ldy);
  switch (M - m) {
    case 3: rowBlock<3>(N, K, X + m * ldx, ldx, W, ldw, Y + m * ldy, ldy); break;
    case 2: rowBlock<2>(N, K, X + m * ldx, ldx, W, ldw, Y + m * ldy, ldy); break;
    case 1: rowBlock<1>(N, K, X + m * ldx, ldx, W, ldw, Y + m * ldy, ldy); break;
    default: break;
  }
}

// QUENDRIX_WHISPER_NO_AVX2 forces the plain paths (and QUENDRIX_WHISPER_NO_AVX512 the AVX2 ones), so that tests
// cover every path on one machine.
const bool kHaveAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                       std::getenv("QUENDRIX_WHISPER_NO_AVX2") == nullptr;

// The same blocking with 16 lanes; the last partial vector of a row is read through a mask, never past its end.
template <int MR, int NR>
__attribute__((target("avx512f"))) inline void microKernel512(int K, const float* X, std::size_t ldx, const float* W,
                                                              std::size_t ldw, float* Y, std::size_t ldy) {
  __m512 acc[MR][NR];
  for (int i = 0; i < MR; ++i)
    for (int j = 0; j < NR; ++j) acc[i][j] = _mm512_setzero_ps();
  int k = 0;
  for (; k + 16 <= K; k += 16) {
    __m512 w[NR];
    for (int j = 0; j < NR; ++j) w[j] = _mm512_loadu_ps(W + j * ldw + k);
    for (int i = 0; i < MR; ++i) {
      const __m512 x = _mm512_loadu_ps(X + i * ldx + k);
      for (int j = 0; j < NR; ++j) acc[i][j] = _mm512_fmadd_ps(x, w[j], acc[i][j]);
    }
  }
  if (k < K) {
    const __mmask16 mask = static_cast<__mmask16>((1u << (K - k)) - 1);
    __m512 w[NR];
    for (int j = 0; j < NR; ++j) w[j] = _mm512_maskz_loadu_ps(mask, W + j * ldw + k);
    for (int i = 0; i < MR; ++i) {
      const __m512 x = _mm512_maskz_loadu_ps(mask, X + i * ldx + k);
      for (int j = 0; j < NR; ++j) acc[i][j] = _mm512_fmadd_ps(x, w[j], acc[i][j]);
    }
  }
  for (int i = 0; i < MR; ++i)
    for (int j = 0; j < NR; ++j) Y[i * ldy + j] = _mm512_reduce_add_ps(acc[i][j]);
}

template <int MR>
__attribute__((target("avx512f"))) inline void rowBlock512(int N, int K, const float* X, std::size_t ldx,
                                                           const float* W, std::size_t ldw, float* Y, std::size_t ldy) {
  int n = 0;
  for (; n + 4 <= N; n += 4) microKernel512<MR, 4>(K, X, ldx, W + n * ldw, ldw, Y + n, ldy);
  for (; n < N; ++n) microKernel512<MR, 1>(K, X, ldx, W + n * ldw, ldw, Y + n, ldy);
}

__attribute__((target("avx512f"))) void gemmAvx512(int M, int N, int K, const float* X, std::size_t ldx,
                                                   const float* W, std::size_t ldw, float* Y, std::size_t ldy) {
  int m = 0;
  for (; m + 4 <= M; m += 4) rowBlock512<4>(N, K, X + m * ldx, ldx, W, ldw, Y + m * ldy, ldy);
  switch (M - m) {
    case 3: rowBlock512<3>(N, K, X + m * ldx, ldx, W, ldw, Y + m * ldy, ldy); break;
    case 2: rowBlock512<2>(N, K, X + m * ldx, ldx, W, ldw, Y + m * ldy, ldy); break;
    case 1: rowBlock512<1>(N, K, X + m * ldx, ldx, W, ldw, Y + m * ldy, ldy); break;
    default: break;
  }
}

const bool kHaveAvx512 = kHaveAvx2 && __builtin_cpu_supports("avx512f") &&
                         std::getenv("QUENDRIX_WHISPER_NO_AVX512") == nullptr;

__attribute__((target("avx2,f16c"))) inline __m256 loadHalves(const std::uint8_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Few input rows (the decoder's one token): each half-precision weight row is read once, converted in registers
// and used at once, so that the step is bound by reading the weights as stored and nothing else.
__attribute__((target("avx2,fma,f16c"))) void halfRowsTimesFewInputs(int M, int K, const float* X,
                                                                      const std::uint8_t* W, std::size_t rowBytes,
                                                                      int rows, float* Y, std::size_t ldy) {
  auto tail = [&](int m, int r, int k0) {
    float sum = 0.0f;
    const auto* w = W + r * rowBytes;
    for (int k = k0; k < K; ++k) {
      std::uint16_t h;
      std::memcpy(&h, w + 2 * k, 2);
      sum += X[m * K + k] * halfToFloat(h);
    }
    return sum;
  };
  int r = 0;
  if (M == 1) {
    for (; r + 4 <= rows; r += 4) {
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      int k = 0;
      for (; k + 8 <= K; k += 8) {
        const __m256 x = _mm256_loadu_ps(X + k);
        a0 = _mm256_fmadd_ps(x, loadHalves(W + r * rowBytes + 2 * k), a0);
        a1 = _mm256_fmadd_ps(x, loadHalves(W + (r + 1) * rowBytes + 2 * k), a1);
        a2 = _mm256_fmadd_ps(x, loadHalves(W + (r + 2) * rowBytes + 2 * k), a2);
        a3 = _mm256_fmadd_ps(x, loadHalves(W + (r + 3) * rowBytes + 2 * k), a3);
      }
      Y[r] = horizontalSum(a0) + tail(0, r, k);
      Y[r + 1] = horizontalSum(a1) + tail(0, r + 1, k);
      Y[r + 2] = horizontalSum(a2) + tail(0, r + 2, k);
      Y[r + 3] = horizontalSum(a3) + tail(0, r + 3, k);
    }
  }
  for (; r < rows; ++r) {
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    int k = 0;
    for (; k + 8 <= K; k += 8) {
      const __m256 w = loadHalves(W + r * rowBytes + 2 * k);
      for (int m = 0; m < M; ++m) acc[m] = _mm256_fmadd_ps(_mm256_loadu_ps(X + m * K + k), w, acc[m]);
    }
    for (int m = 0; m < M; ++m) Y[m * ldy + r] = horizontalSum(acc[m]) + tail(m, r, k);
  }
}
#endif

}  // namespace

void gemmTransposed(int M, int N, int K, const float* X, std::size_t ldx, const float* W, std::size_t ldw, float* Y,
                    std::size_t ldy) {
#if defined(__x86_64__)
  if (kHaveAvx512) {
    gemmAvx512(M, N, K, X, ldx, W, ldw, Y, ldy);
    return;
  }
  if (kHaveAvx2) {
    gemmAvx2(M, N, K, X, ldx, W, ldw, Y, ldy);
    return;
  }
#endif
  gemmScalar(M, N, K, X, ldx, W, ldw, Y, ldy);
}

#if defined(__x86_64__)
namespace {

// Y = X times B for B stored row by row (k major): MR rows of X against NV vectors of 16 columns of B, the last
// vector read and written through `last` (columns past N are never touched). No horizontal sums: each lane is
// one output.
template <int MR, int NV>
__attribute__((target("avx512f"))) void normalKernel512(int K, const float* X, std::size_t ldx, const float* B,
                                                        std::size_t ldb, float* Y, std::size_t ldy, __mmask16 last) {
  __m512 acc[MR][NV];
  for (int i = 0; i < MR; ++i)
    for (int v = 0; v < NV; ++v) acc[i][v] = _mm512_setzero_ps();
  for (int k = 0; k < K; ++k) {
    __m512 b[NV];
    for (int v = 0; v < NV; ++v) b[v] = _mm512_maskz_loadu_ps(v == NV - 1 ? last : 0xffff, B + k * ldb + 16 * v);
    for (int i = 0; i < MR; ++i) {
      const __m512 x = _mm512_set1_ps(X[i * ldx + k]);
      for (int v = 0; v < NV; ++v) acc[i][v] = _mm512_fmadd_ps(x, b[v], acc[i][v]);
    }
  }
  for (int i = 0; i < MR; ++i)
    for (int v = 0; v < NV; ++v) _mm512_mask_storeu_ps(Y + i * ldy + 16 * v, v == NV - 1 ? last : 0xffff, acc[i][v]);
}

template <int MR>
__attribute__((target("avx512f"))) void normalRows512(int N, int K, const float* X, std::size_t ldx, const float* B,
                                                      std::size_t ldb, float* Y, std::size_t ldy) {
  for (int n = 0; n < N; n += 64) {
    const int columns = std::min(64, N - n);
    const int vectors = (columns + 15) / 16;
    const int inLast = columns - 16 * (vectors - 1);
    const __mmask16 last = static_cast<__mmask16>(inLast == 16 ? 0xffff : (1u << inLast) - 1);
    switch (vectors) {
      case 4: normalKernel512<MR, 4>(K, X, ldx, B + n, ldb, Y + n, ldy, last); break;
      case 3: normalKernel512<MR, 3>(K, X, ldx, B + n, ldb, Y + n, ldy, last); break;
      case 2: normalKernel512<MR, 2>(K, X, ldx, B + n, ldb, Y + n, ldy, last); break;
      default: normalKernel512<MR, 1>(K, X, ldx, B + n, ldb, Y + n, ldy, last); break;
    }
  }
}

__attribute__((target("avx512f"))) void gemmNormal512(int M, int N, int K, const float* X, std::size_t ldx,
                                                      const float* B, std::size_t ldb, float* Y, std::size_t ldy) {
  int m = 0;
  for (; m + 4 <= M; m += 4) normalRows512<4>(N, K, X + m * ldx, ldx, B, ldb, Y + m * ldy, ldy);
  switch (M - m) {
    case 3: normalRows512<3>(N, K, X + m * ldx, ldx, B, ldb, Y + m * ldy, ldy); break;
    case 2: normalRows512<2>(N, K, X + m * ldx, ldx, B, ldb, Y + m * ldy, ldy); break;
    case 1: normalRows512<1>(N, K, X + m * ldx, ldx, B, ldb, Y + m * ldy, ldy); break;
    default: break;
  }
}

}  // namespace
#endif

void prepareKeys(int keys, int size, const float* K, std::size_t ldk, float* prepared) {
#if defined(__x86_64__)
  // Short dot products (a head's 64 values) would spend more on adding up each vector's lanes than on the
  // products: with the keys transposed, each lane holds one key's score instead.
  if (kHaveAvx512) {
    for (int j = 0; j < keys; ++j) {
      for (int d = 0; d < size; ++d) prepared[static_cast<std::size_t>(d) * keys + j] = K[j * ldk + d];
    }
  }
#endif
  (void)keys, (void)size, (void)K, (void)ldk, (void)prepared;
}

void queryKeyScores(int count, int keys, int size, const float* Q, std::size_t ldq, const float* K, std::size_t ldk,
                    const float* prepared, float* scores) {
#if defined(__x86_64__)
  if (kHaveAvx512) {
    gemmNormal512(count, keys, size, Q, ldq, prepared, static_cast<std::size_t>(keys), scores,
                  static_cast<std::size_t>(keys));
    return;
  }
#endif
  (void)prepared;
  gemmTransposed(count, keys, size, Q, ldq, K, ldk, scores, static_cast<std::size_t>(keys));
}

void dotHalfRows(const float* x, int n, const std::uint16_t* rows, std::size_t stride, int count, float* y) {
#if defined(__x86_64__)
  if (kHaveAvx2) {
    halfRowsTimesFewInputs(1, n, x, reinterpret_cast<const std::uint8_t*>(rows), stride * 2, count, y, 1);
    return;
  }
#endif
  for (int r = 0; r < count; ++r) {
    const std::uint16_t* row = rows + static_cast<std::size_t>(r) * stride;
    float sum = 0.0f;
    for (int k = 0; k < n; ++k) sum += x[k] * halfToFloat(row[k]);
    y[r] = sum;
  }
}

#if defined(__x86_64__)
namespace {
__attribute__((target("avx2,f16c"))) void toHalfF16c(const float* src, std::uint16_t* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
  for (; i < n; ++i) dst[i] = floatToHalf(src[i]);
}
}  // namespace
#endif

void toHalf(const float* src, std::uint16_t* dst, std::size_t n) {
#if defined(__x86_64__)
  if (kHaveAvx2) {
    toHalfF16c(src, dst, n);
    return;
  }
#endif
  for (std::size_t i = 0; i < n; ++i) dst[i] = floatToHalf(src[i]);
}

float gelu(float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)); }

void geluRow(float* values, int n);

namespace {

void finishRows(float* out, int count, int rows, std::size_t ldy, int n0, const std::vector<float>& bias,
                Activation activation) {
  if (bias.empty() && activation == Activation::none) return;
  for (int m = 0; m < count; ++m) {
    float* row = out + static_cast<std::size_t>(m) * ldy;
    if (!bias.empty()) {
      for (int r = 0; r < rows; ++r) row[r] += bias[static_cast<std::size_t>(n0 + r)];
    }
    if (activation == Activation::gelu) geluRow(row, rows);
  }
}

bool isBlockType(TensorType type) { return type == TensorType::q5_0 || type == TensorType::q8_0; }

// The activations as the chosen kernels read them: quantized per block (integer products), rounded to bfloat16, or
// as they are (f32 products).
struct PreparedInput {
  ProductKind kind = ProductKind::f32;
  const float* X = nullptr;
  QuantizedRows quantized;
  const std::uint16_t* bf16 = nullptr;
};

PreparedInput prepareInput(Compute& compute, ProductKind kind, const float* X, int M, int K) {
  PreparedInput in;
  in.kind = kind;
  in.X = X;
  constexpr int kRowsPerTask = 16;
  const int tasks = (M + kRowsPerTask - 1) / kRowsPerTask;
  if (kind == ProductKind::integer) {
    const std::size_t blocks = static_cast<std::size_t>(M) * (K / 32);
    std::uint8_t* storage = compute.byteBuffer(static_cast<std::size_t>(M) * K + 8 * blocks);
    in.quantized = {reinterpret_cast<std::int8_t*>(storage + 8 * blocks), reinterpret_cast<float*>(storage),
                    reinterpret_cast<std::int32_t*>(storage + 4 * blocks)};
    compute.pool().run(tasks, [&](int task, int) {
      const int m0 = task * kRowsPerTask;
      integerKernels()->quantizeRows(X, K, m0, std::min(kRowsPerTask, M - m0), in.quantized);
    });
  } else if (kind == ProductKind::bf16) {
    auto* converted = reinterpret_cast<std::uint16_t*>(
        compute.byteBuffer(static_cast<std::size_t>(M) * paddedColumns(K) * sizeof(std::uint16_t)));
    compute.pool().run(tasks, [&](int task, int) {
      const int m0 = task * kRowsPerTask;
      bf16Kernels()->convertRows(X, K, m0, std::min(kRowsPerTask, M - m0), converted);
    });
    in.bf16 = converted;
  }
  return in;
}

// Products of many input rows with one or more weights of the same type and width, in one parallel loop: each task
// takes one panel of weight rows (packed for the kernel, or converted to f32, in per-thread scratch) against a range
// of input rows, and writes its tile where `place` says, then hands it to `done` (when set).
void tiledProducts(Compute& compute, const float* X, int M, std::span<const ProductSpec> products, Activation activation,
                   const TilePlace& place, const TileDone& done) {
  const Tensor& first = *products.front().weight;
  const int K = static_cast<int>(first.columns());
  const ProductKind kind = productKind(first.type);
  const PreparedInput in = prepareInput(compute, kind, X, M, K);

  int panelRows = 0;
  int rowBlockLimit = 96, tasksPerThread = 4;
  switch (kind) {
    case ProductKind::integer: panelRows = integerKernels()->panelRows; break;
    case ProductKind::bf16: panelRows = bf16Kernels()->panelRows; break;
    // About 128 KiB of f32 weights, so the panel stays in cache.
    case ProductKind::f32: panelRows = std::clamp((32768 / std::max(K, 1)) / 3 * 3, 6, kTileOutputs); break;
  }
  if (kind != ProductKind::f32) {
    // Long row ranges keep the sums of a panel's outputs in registers longer; shorter only when there would be
    // too few tasks.
    rowBlockLimit = 512;
    tasksPerThread = 6;
  }
  // Task index -> (product, panel within it), the panels of all products numbered one after the other.
  std::vector<int> firstPanel;
  int panels = 0;
  for (const ProductSpec& p : products) {
    firstPanel.push_back(panels);
    panels += (static_cast<int>(p.weight->rows()) + panelRows - 1) / panelRows;
  }
  int rowBlockSize = std::min(M, rowBlockLimit);
  while (rowBlockSize > 16 && panels * ((M + rowBlockSize - 1) / rowBlockSize) < tasksPerThread * compute.threads()) {
    rowBlockSize /= 2;
  }
  const int rowBlocks = (M + rowBlockSize - 1) / rowBlockSize;
  std::size_t scratchFloats = static_cast<std::size_t>(panelRows) * K;  // f32 panel
  if (kind == ProductKind::bf16) scratchFloats = static_cast<std::size_t>(panelRows) * paddedColumns(K) / 2;
  if (kind == ProductKind::integer) scratchFloats = static_cast<std::size_t>(panelRows) * (K / 32 + K / 4);
  auto productOf = [&](int panelIndex) {
    return static_cast<std::size_t>(std::upper_bound(firstPanel.begin(), firstPanel.end(), panelIndex) -
                                    firstPanel.begin() - 1);
  };
  auto pack = [&](int panelIndex, float* scratch) {
    const std::size_t j = productOf(panelIndex);
    const Tensor& weight = *products[j].weight;
    const int n0 = (panelIndex - firstPanel[j]) * panelRows;
    const int rows = std::min(panelRows, static_cast<int>(weight.rows()) - n0);
    switch (kind) {
      case ProductKind::integer:
        // The scales first (floats), then the bytes.
        integerKernels()->packPanel(weight, n0, rows, K,
                                    reinterpret_cast<std::uint8_t*>(scratch + static_cast<std::size_t>(panelRows) * (K / 32)),
                                    scratch);
        break;
      case ProductKind::bf16: bf16Kernels()->packPanel(weight, n0, rows, K, reinterpret_cast<std::uint16_t*>(scratch)); break;
      case ProductKind::f32:
        for (int r = 0; r < rows; ++r) {
          dequantizeRow(weight.type, weight.row(n0 + r), scratch + static_cast<std::size_t>(r) * K, K);
        }
        break;
    }
  };
  // Packed panels used by several row ranges are packed once, all of them first; f32 panels (larger, and cheap
  // to convert) and panels used once are converted by the task that uses them.
  float* packedAll = nullptr;
  if (kind != ProductKind::f32 && rowBlocks > 1) {
    packedAll = compute.buffer(Compute::Buffer::packedWeights, static_cast<std::size_t>(panels) * scratchFloats);
    compute.pool().run(panels, [&](int panelIndex, int) { pack(panelIndex, packedAll + panelIndex * scratchFloats); });
  }
  compute.pool().run(panels * rowBlocks, [&](int index, int worker) {
    const int panelIndex = index % panels;
    const int block = index / panels;
    const std::size_t j = productOf(panelIndex);
    const Tensor& weight = *products[j].weight;
    const std::vector<float>& bias = *products[j].bias;
    const int N = static_cast<int>(weight.rows());
    const int n0 = (panelIndex - firstPanel[j]) * panelRows;
    const int rows = std::min(panelRows, N - n0);
    const int m0 = block * rowBlockSize;
    const int count = std::min(rowBlockSize, M - m0);
    float* scratch = packedAll ? packedAll + panelIndex * scratchFloats : compute.scratch(worker, 0, scratchFloats);
    if (!packedAll) pack(panelIndex, scratch);
    float* scales = scratch;
    auto* packedBytes = reinterpret_cast<std::uint8_t*>(scratch + static_cast<std::size_t>(panelRows) * (K / 32));
    auto* packedHalves = reinterpret_cast<std::uint16_t*>(scratch);
    // Sub-ranges of input rows small enough for their inputs to stay in cache beside the panel.
    for (int m = m0; m < m0 + count; m += kTileInputs) {
      const int inner = std::min(kTileInputs, m0 + count - m);
      std::size_t ld = 0;
      float* out = place(static_cast<int>(j), m, n0, worker, ld);
      switch (kind) {
        case ProductKind::integer:
          integerKernels()->panelTimesBlock(K, in.quantized, m, inner, packedBytes, scales, weight.type, out, ld, rows);
          break;
        case ProductKind::bf16: bf16Kernels()->panelTimesBlock(K, in.bf16, m, inner, packedHalves, out, ld, rows); break;
        case ProductKind::f32: gemmTransposed(inner, rows, K, X + static_cast<std::size_t>(m) * K, K, scratch, K, out, ld); break;
      }
      finishRows(out, inner, rows, ld, n0, bias, activation);
      if (done) done(static_cast<int>(j), m, inner, n0, rows, out, ld);
    }
  });
}

}  // namespace

ProductKind productKind(TensorType type) {
  if (isBlockType(type) && integerKernels()) return ProductKind::integer;
  if (type == TensorType::f16 && bf16Kernels()) return ProductKind::bf16;
  return ProductKind::f32;
}

const char* productPathName(TensorType type) {
  switch (productKind(type)) {
    case ProductKind::integer: return integerKernels()->name;
    case ProductKind::bf16: return "avx512-bf16";
    case ProductKind::f32: break;
  }
#if defined(__x86_64__)
  if (kHaveAvx512) return "f32-avx512";
  if (kHaveAvx2) return "f32-avx2";
#endif
  return "f32-plain";
}

void linearTiles(Compute& compute, const float* X, int M, std::span<const ProductSpec> products,
                 const TilePlace& place, const TileDone& done) {
  if (products.empty()) return;
  const Tensor& first = *products.front().weight;
  bool alike = true;
  for (const ProductSpec& p : products) alike = alike && p.weight->type == first.type && p.weight->columns() == first.columns();
  if (alike) {
    tiledProducts(compute, X, M, products, Activation::none, place, done);
    return;
  }
  for (std::size_t j = 0; j < products.size(); ++j) {  // one loop each
    const int index = static_cast<int>(j);
    tiledProducts(
        compute, X, M, products.subspan(j, 1), Activation::none,
        [&](int, int m0, int n0, int worker, std::size_t& ld) { return place(index, m0, n0, worker, ld); },
        [&](int, int m0, int count, int n0, int rows, const float* tile, std::size_t ld) {
          if (done) done(index, m0, count, n0, rows, tile, ld);
        });
  }
}

void linear(Compute& compute, const float* X, int M, const Tensor& weight, const std::vector<float>& bias, float* Y,
            Activation activation) {
  const int K = static_cast<int>(weight.columns());
  const int N = static_cast<int>(weight.rows());
  const ProductKind kind = productKind(weight.type);
  // The decoder's few rows read the stored rows directly, whatever the encoder uses: they are bound by reading the
  // weights, not by arithmetic.
  if (M <= 4 && kind == ProductKind::integer) {
    const PreparedInput in = prepareInput(compute, kind, X, M, K);
    constexpr int kRows = 64;
    compute.pool().run((N + kRows - 1) / kRows, [&](int panel, int) {
      const int n0 = panel * kRows;
      const int rows = std::min(kRows, N - n0);
      integerKernels()->fewInputs(M, K, in.quantized, weight, n0, rows, Y + n0, N);
      finishRows(Y + n0, M, rows, N, n0, bias, activation);
    });
    return;
  }
#if defined(__x86_64__)
  if (M <= 4 && weight.type == TensorType::f16 && kHaveAvx2 && K % 8 == 0) {
    constexpr int kRows = 64;
    compute.pool().run((N + kRows - 1) / kRows, [&](int panel, int) {
      const int n0 = panel * kRows;
      const int rows = std::min(kRows, N - n0);
      halfRowsTimesFewInputs(M, K, X, weight.row(n0), weight.rowBytes, rows, Y + n0, N);
      finishRows(Y + n0, M, rows, N, n0, bias, activation);
    });
    return;
  }
#endif
  const ProductSpec product{&weight, &bias};
  tiledProducts(
      compute, X, M, std::span<const ProductSpec>(&product, 1), activation,
      [&](int, int m0, int n0, int, std::size_t& ld) {
        ld = static_cast<std::size_t>(N);
        return Y + static_cast<std::size_t>(m0) * N + n0;
      },
      nullptr);
}

void layerNorm(Compute& compute, const float* X, int M, int N, const LayerNorm& norm, float* Y) {
  constexpr int kRows = 16;
  compute.pool().run((M + kRows - 1) / kRows, [&](int block, int) {
    const int m0 = block * kRows;
    layerNorm(X + static_cast<std::size_t>(m0) * N, std::min(kRows, M - m0), N, norm,
              Y + static_cast<std::size_t>(m0) * N);
  });
}

void addInPlace(Compute& compute, float* x, const float* y, std::size_t count) {
  constexpr std::size_t kBlock = 16384;
  compute.pool().run(static_cast<int>((count + kBlock - 1) / kBlock), [&](int block, int) {
    const std::size_t begin = static_cast<std::size_t>(block) * kBlock;
    const std::size_t end = std::min(count, begin + kBlock);
    for (std::size_t i = begin; i < end; ++i) x[i] += y[i];
  });
}

void layerNorm(const float* X, int M, int N, const LayerNorm& norm, float* Y) {
  for (int m = 0; m < M; ++m) {
    const float* x = X + static_cast<std::size_t>(m) * N;
    float* y = Y + static_cast<std::size_t>(m) * N;
    double mean = 0.0;
    for (int i = 0; i < N; ++i) mean += x[i];
    mean /= N;
    double variance = 0.0;
    for (int i = 0; i < N; ++i) variance += (x[i] - mean) * (x[i] - mean);
    variance /= N;
    const float scale = static_cast<float>(1.0 / std::sqrt(variance + 1e-5));
    const float centre = static_cast<float>(mean);
    for (int i = 0; i < N; ++i) y[i] = (x[i] - centre) * scale * norm.weight[i] + norm.bias[i];
  }
}

namespace {

#if defined(__x86_64__)
// e^x for 8 lanes: x = n ln2 + r with |r| <= ln2 / 2, e^r by a degree-6 polynomial, 2^n through the exponent bits.
// Relative error about 2e-7 over the range softmax uses (x <= 0); below -87 the result flushes to 0.
__attribute__((target("avx2,fma"))) inline __m256 exp8(__m256 x) {
  x = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
  x = _mm256_min_ps(x, _mm256_set1_ps(88.0f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  const __m256i exponent = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  const __m256 result = _mm256_mul_ps(p, _mm256_castsi256_ps(exponent));
  // Lanes at the lower clamp stand for values that underflow: make them exactly 0.
  return _mm256_and_ps(result, _mm256_cmp_ps(x, _mm256_set1_ps(-87.0f), _CMP_GT_OQ));
}

// GELU with erf from Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7), eight values at a time.
__attribute__((target("avx2,fma"))) void geluAvx2(float* values, int n) {
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 signMask = _mm256_set1_ps(-0.0f);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(values + i);
    const __m256 z = _mm256_mul_ps(x, _mm256_set1_ps(0.70710678118654752f));
    const __m256 a = _mm256_andnot_ps(signMask, z);
    const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(a, _mm256_set1_ps(0.3275911f), one));
    __m256 p = _mm256_set1_ps(1.061405429f);
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
    p = _mm256_mul_ps(p, t);
    const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(a, a)));
    const __m256 erfAbs = _mm256_fnmadd_ps(p, e, one);
    const __m256 erf = _mm256_or_ps(erfAbs, _mm256_and_ps(z, signMask));
    _mm256_storeu_ps(values + i, _mm256_mul_ps(_mm256_mul_ps(half, x), _mm256_add_ps(one, erf)));
  }
  for (; i < n; ++i) values[i] = gelu(values[i]);
}

__attribute__((target("avx2,fma"))) void softmaxScaledAvx2(float* values, int n, float scale) {
  float maximum = -std::numeric_limits<float>::infinity();
  for (int i = 0; i < n; ++i) maximum = std::max(maximum, values[i]);
  if (!std::isfinite(maximum)) {
    std::fill(values, values + n, 0.0f);
    return;
  }
  const __m256 shift = _mm256_set1_ps(maximum * scale);
  const __m256 factor = _mm256_set1_ps(scale);
  __m256 sum8 = _mm256_setzero_ps();
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 e = exp8(_mm256_fmsub_ps(_mm256_loadu_ps(values + i), factor, shift));
    _mm256_storeu_ps(values + i, e);
    sum8 = _mm256_add_ps(sum8, e);
  }
  float sum = horizontalSum(sum8);
  for (; i < n; ++i) {
    values[i] = std::exp(values[i] * scale - maximum * scale);
    sum += values[i];
  }
  const __m256 inverse = _mm256_set1_ps(1.0f / sum);
  i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(values + i, _mm256_mul_ps(_mm256_loadu_ps(values + i), inverse));
  for (; i < n; ++i) values[i] *= 1.0f / sum;
}
#endif

}  // namespace

void geluRow(float* values, int n) {
#if defined(__x86_64__)
  if (kHaveAvx2) {
    geluAvx2(values, n);
    return;
  }
#endif
  for (int i = 0; i < n; ++i) values[i] = gelu(values[i]);
}

void softmaxScaled(float* values, int n, float scale) {
#if defined(__x86_64__)
  if (kHaveAvx2) {
    softmaxScaledAvx2(values, n, scale);
    return;
  }
#endif
  for (int i = 0; i < n; ++i) values[i] *= scale;
  softmax(values, n);
}

void softmax(float* values, int n) {
  float maximum = -std::numeric_limits<float>::infinity();
  for (int i = 0; i < n; ++i) maximum = std::max(maximum, values[i]);
  if (!std::isfinite(maximum)) {
    std::fill(values, values + n, 0.0f);
    return;
  }
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) {
    values[i] = std::exp(values[i] - maximum);
    sum += values[i];
  }
  const float inverse = 1.0f / sum;
  for (int i = 0; i < n; ++i) values[i] *= inverse;
}

}  // namespace quendrix::whisper

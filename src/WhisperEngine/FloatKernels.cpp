// f32 products in registers (plain, AVX2 and AVX-512), the attention scores, and products with half-precision
// rows.

#include "WhisperEngine/Kernels.h"
#include "WhisperEngine/SimdPaths.h"

#include <algorithm>
#include <cstring>

namespace quendrix::whisper {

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

__attribute__((target("avx2,f16c"))) inline __m256 loadHalves(const std::uint8_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

#endif

}  // namespace

#if defined(__x86_64__)
namespace {

// Each half-precision weight row is read once, converted in registers and used at once, so that the step is bound
// by reading the weights as stored and nothing else.
__attribute__((target("avx2,fma,f16c"))) void halfRowsAvx2(int M, int K, const float* X, const std::uint8_t* W,
                                                            std::size_t rowBytes, int rows, float* Y,
                                                            std::size_t ldy) {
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

__attribute__((target("avx512f,avx512bw,avx512vl,f16c"))) inline __m512 loadHalves512(const std::uint8_t* p, __mmask16 mask) {
  return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, p));
}

// The same with 16 lanes. Weight rows are read four at a time while the next four are prefetched: the rows of a
// mapped model file cross a page every few rows, and the processor's own prefetcher stops at page boundaries.
__attribute__((target("avx512f,avx512bw,avx512vl,f16c"))) void halfRowsAvx512(int M, int K, const float* X,
                                                                                 const std::uint8_t* W,
                                                                                 std::size_t rowBytes, int rows,
                                                                                 float* Y, std::size_t ldy) {
  const int full = K / 16 * 16;
  const __mmask16 tailMask = static_cast<__mmask16>((1u << (K - full)) - 1);
  int r = 0;
  if (M == 1) {
    for (; r + 4 <= rows; r += 4) {
      const std::uint8_t* w0 = W + static_cast<std::size_t>(r) * rowBytes;
      const bool prefetch = r + 8 <= rows;
      __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      int k = 0;
      for (; k < full; k += 16) {
        if (prefetch && (k & 31) == 0) {
          const std::uint8_t* next = w0 + 4 * rowBytes + 2 * k;
          _mm_prefetch(reinterpret_cast<const char*>(next), _MM_HINT_T0);
          _mm_prefetch(reinterpret_cast<const char*>(next + rowBytes), _MM_HINT_T0);
          _mm_prefetch(reinterpret_cast<const char*>(next + 2 * rowBytes), _MM_HINT_T0);
          _mm_prefetch(reinterpret_cast<const char*>(next + 3 * rowBytes), _MM_HINT_T0);
        }
        const __m512 x = _mm512_loadu_ps(X + k);
        a0 = _mm512_fmadd_ps(x, loadHalves512(w0 + 2 * k, 0xffff), a0);
        a1 = _mm512_fmadd_ps(x, loadHalves512(w0 + rowBytes + 2 * k, 0xffff), a1);
        a2 = _mm512_fmadd_ps(x, loadHalves512(w0 + 2 * rowBytes + 2 * k, 0xffff), a2);
        a3 = _mm512_fmadd_ps(x, loadHalves512(w0 + 3 * rowBytes + 2 * k, 0xffff), a3);
      }
      if (tailMask) {
        const __m512 x = _mm512_maskz_loadu_ps(tailMask, X + k);
        a0 = _mm512_fmadd_ps(x, loadHalves512(w0 + 2 * k, tailMask), a0);
        a1 = _mm512_fmadd_ps(x, loadHalves512(w0 + rowBytes + 2 * k, tailMask), a1);
        a2 = _mm512_fmadd_ps(x, loadHalves512(w0 + 2 * rowBytes + 2 * k, tailMask), a2);
        a3 = _mm512_fmadd_ps(x, loadHalves512(w0 + 3 * rowBytes + 2 * k, tailMask), a3);
      }
      Y[r] = _mm512_reduce_add_ps(a0);
      Y[r + 1] = _mm512_reduce_add_ps(a1);
      Y[r + 2] = _mm512_reduce_add_ps(a2);
      Y[r + 3] = _mm512_reduce_add_ps(a3);
    }
  }
  for (; r < rows; ++r) {
    const std::uint8_t* w = W + static_cast<std::size_t>(r) * rowBytes;
    __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    for (int k = 0; k < K; k += 16) {
      const __mmask16 mask = k < full ? 0xffff : tailMask;
      const __m512 h = loadHalves512(w + 2 * k, mask);
      for (int m = 0; m < M; ++m) acc[m] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, X + m * K + k), h, acc[m]);
    }
    for (int m = 0; m < M; ++m) Y[m * ldy + r] = _mm512_reduce_add_ps(acc[m]);
  }
}

}  // namespace

void halfRowsTimesFewInputs(int M, int K, const float* X, const std::uint8_t* W, std::size_t rowBytes, int rows,
                            float* Y, std::size_t ldy) {
  if (kHaveAvx512) {
    halfRowsAvx512(M, K, X, W, rowBytes, rows, Y, ldy);
  } else {
    halfRowsAvx2(M, K, X, W, rowBytes, rows, Y, ldy);
  }
}
#endif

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

// Columns in runs of 64 (four vectors of sums kept in registers across all n rows), then 16 at a time, the last
// run through a mask.
__attribute__((target("avx512f,avx512bw,avx512vl,f16c"))) void halfColumnsAvx512(const float* x, int n,
                                                                                  const std::uint16_t* rows,
                                                                                  std::size_t stride, int count,
                                                                                  float* y) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(rows);
  int c = 0;
  for (; c + 64 <= count; c += 64) {
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int i = 0; i < n; ++i) {
      const __m512 xi = _mm512_set1_ps(x[i]);
      const std::uint8_t* row = bytes + 2 * (static_cast<std::size_t>(i) * stride + c);
      a0 = _mm512_fmadd_ps(xi, loadHalves512(row, 0xffff), a0);
      a1 = _mm512_fmadd_ps(xi, loadHalves512(row + 32, 0xffff), a1);
      a2 = _mm512_fmadd_ps(xi, loadHalves512(row + 64, 0xffff), a2);
      a3 = _mm512_fmadd_ps(xi, loadHalves512(row + 96, 0xffff), a3);
    }
    _mm512_storeu_ps(y + c, a0);
    _mm512_storeu_ps(y + c + 16, a1);
    _mm512_storeu_ps(y + c + 32, a2);
    _mm512_storeu_ps(y + c + 48, a3);
  }
  for (; c < count; c += 16) {
    const __mmask16 mask = count - c >= 16 ? 0xffff : static_cast<__mmask16>((1u << (count - c)) - 1);
    __m512 acc = _mm512_setzero_ps();
    for (int i = 0; i < n; ++i) {
      acc = _mm512_fmadd_ps(_mm512_set1_ps(x[i]), loadHalves512(bytes + 2 * (static_cast<std::size_t>(i) * stride + c), mask), acc);
    }
    _mm512_mask_storeu_ps(y + c, mask, acc);
  }
}

__attribute__((target("avx2,fma,f16c"))) void halfColumnsAvx2(const float* x, int n, const std::uint16_t* rows,
                                                               std::size_t stride, int count, float* y) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(rows);
  int c = 0;
  for (; c + 32 <= count; c += 32) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int i = 0; i < n; ++i) {
      const __m256 xi = _mm256_set1_ps(x[i]);
      const std::uint8_t* row = bytes + 2 * (static_cast<std::size_t>(i) * stride + c);
      a0 = _mm256_fmadd_ps(xi, loadHalves(row), a0);
      a1 = _mm256_fmadd_ps(xi, loadHalves(row + 16), a1);
      a2 = _mm256_fmadd_ps(xi, loadHalves(row + 32), a2);
      a3 = _mm256_fmadd_ps(xi, loadHalves(row + 48), a3);
    }
    _mm256_storeu_ps(y + c, a0);
    _mm256_storeu_ps(y + c + 8, a1);
    _mm256_storeu_ps(y + c + 16, a2);
    _mm256_storeu_ps(y + c + 24, a3);
  }
  for (; c + 8 <= count; c += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < n; ++i) {
      acc = _mm256_fmadd_ps(_mm256_set1_ps(x[i]), loadHalves(bytes + 2 * (static_cast<std::size_t>(i) * stride + c)), acc);
    }
    _mm256_storeu_ps(y + c, acc);
  }
  for (; c < count; ++c) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += x[i] * halfToFloat(rows[static_cast<std::size_t>(i) * stride + c]);
    y[c] = sum;
  }
}

}  // namespace
#endif

void dotHalfColumns(const float* x, int n, const std::uint16_t* rows, std::size_t stride, int count, float* y) {
#if defined(__x86_64__)
  if (kHaveAvx512) {
    halfColumnsAvx512(x, n, rows, stride, count, y);
    return;
  }
  if (kHaveAvx2) {
    halfColumnsAvx2(x, n, rows, stride, count, y);
    return;
  }
#endif
  for (int c = 0; c < count; ++c) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += x[i] * halfToFloat(rows[static_cast<std::size_t>(i) * stride + c]);
    y[c] = sum;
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

}  // namespace quendrix::whisper

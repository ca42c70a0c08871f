// bfloat16 products for f16 weights with AVX-512 BF16 (vdpbf16ps): a panel of 32 weight rows is held as pairs of
// values, 16 rows side by side in each of two vectors, and each pair of an input row is broadcast against them, so
// that every instruction does 32 multiplications into f32 sums with no horizontal reduction at the end.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "WhisperEngine/PackedKernels.h"
#include "WhisperEngine/Switches.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quendrix::whisper {

#if defined(__x86_64__)

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512bf16")
namespace {

constexpr int kLanes = 16;
constexpr int kVectors = 2;
constexpr int kPanelRows = kLanes * kVectors;

// n floats (n even, at most 32) to bfloat16 pairs.
inline void toBf16(const float* in, int n, std::uint16_t* out) {
  const __mmask16 low = n >= 16 ? 0xffff : static_cast<__mmask16>((1u << n) - 1);
  const __mmask16 high = n >= 32 ? 0xffff : n <= 16 ? 0 : static_cast<__mmask16>((1u << (n - 16)) - 1);
  const __m512 a = _mm512_maskz_loadu_ps(low, in);
  const __m512 b = _mm512_maskz_loadu_ps(high, in + 16);
  const __m512bh packed = _mm512_cvtne2ps_pbh(b, a);  // a in the low half
  const __mmask32 mask = n >= 32 ? 0xffffffffu : static_cast<__mmask32>((1ull << n) - 1);
  _mm512_mask_storeu_epi16(out, mask, reinterpret_cast<__m512i>(packed));
}

void convertRows(const float* X, int K, int first, int count, std::uint16_t* out) {
  const int padded = paddedColumns(K);
  for (int m = first; m < first + count; ++m) {
    const float* x = X + static_cast<std::size_t>(m) * K;
    std::uint16_t* o = out + static_cast<std::size_t>(m) * padded;
    int k = 0;
    for (; k + 32 <= K; k += 32) toBf16(x + k, 32, o + k);
    if (k < K) toBf16(x + k, K - k, o + k);
    if (padded != K) o[K] = 0;
  }
}

void packPanel(const Tensor& weight, int n0, int rows, int K, std::uint16_t* packed) {
  const int pairs = paddedColumns(K) / 2;
  alignas(64) float row[32];
  alignas(64) std::uint16_t converted[32];
  auto* out = reinterpret_cast<std::uint32_t*>(packed);
  for (int r = 0; r < kPanelRows; ++r) {
    const std::uint8_t* source = r < rows ? weight.row(n0 + r) : nullptr;
    for (int k = 0; k < 2 * pairs; k += 32) {
      const int n = std::min(32, K - k);
      if (source && n > 0) {
        for (int j = 0; j + 8 <= n; j += 8) {
          _mm256_store_ps(row + j, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 2 * (k + j)))));
        }
        for (int j = n / 8 * 8; j < n; ++j) {
          std::uint16_t h;
          std::memcpy(&h, source + 2 * (k + j), 2);
          row[j] = _cvtsh_ss(h);
        }
        for (int j = n; j < 32; ++j) row[j] = 0.0f;
      } else {
        std::memset(row, 0, sizeof row);
      }
      toBf16(row, 32, converted);
      const int count = std::min(16, pairs - k / 2);
      std::uint32_t twos[16];
      std::memcpy(twos, converted, sizeof twos);
      for (int p = 0; p < count; ++p) out[static_cast<std::size_t>(k / 2 + p) * kPanelRows + r] = twos[p];
    }
  }
}

template <int MR>
void panelTimesRows(int pairs, const std::uint16_t* X, std::size_t ldx, const std::uint16_t* packed, float* Y,
                    std::size_t ldy, int rows) {
  __m512 acc[MR][kVectors];
  for (int i = 0; i < MR; ++i)
    for (int v = 0; v < kVectors; ++v) acc[i][v] = _mm512_setzero_ps();
  const auto* w = reinterpret_cast<const std::uint32_t*>(packed);
  for (int p = 0; p < pairs; ++p, w += kPanelRows) {
    __m512bh weights[kVectors];
    for (int v = 0; v < kVectors; ++v) weights[v] = reinterpret_cast<__m512bh>(_mm512_loadu_si512(w + v * kLanes));
    for (int i = 0; i < MR; ++i) {
      std::int32_t two;
      std::memcpy(&two, X + i * ldx + 2 * p, 4);
      const __m512bh x = reinterpret_cast<__m512bh>(_mm512_set1_epi32(two));
      for (int v = 0; v < kVectors; ++v) acc[i][v] = _mm512_dpbf16_ps(acc[i][v], weights[v], x);
    }
  }
  for (int i = 0; i < MR; ++i) {
    float* y = Y + static_cast<std::size_t>(i) * ldy;
    if (rows == kPanelRows) {
      for (int v = 0; v < kVectors; ++v) _mm512_storeu_ps(y + v * kLanes, acc[i][v]);
    } else {
      alignas(64) float all[kPanelRows];
      for (int v = 0; v < kVectors; ++v) _mm512_store_ps(all + v * kLanes, acc[i][v]);
      for (int r = 0; r < rows; ++r) y[r] = all[r];
    }
  }
}

void panelTimesBlock(int K, const std::uint16_t* X, int m0, int count, const std::uint16_t* packed, float* Y,
                     std::size_t ldy, int rows) {
  const int padded = paddedColumns(K);
  const int pairs = padded / 2;
  constexpr int kRows = 6;  // 12 sums, 2 weight vectors and a broadcast of the 32 registers
  int m = 0;
  for (; m + kRows <= count; m += kRows) {
    panelTimesRows<kRows>(pairs, X + static_cast<std::size_t>(m0 + m) * padded, padded, packed,
                          Y + static_cast<std::size_t>(m) * ldy, ldy, rows);
  }
  for (; m < count; ++m) {
    panelTimesRows<1>(pairs, X + static_cast<std::size_t>(m0 + m) * padded, padded, packed,
                      Y + static_cast<std::size_t>(m) * ldy, ldy, rows);
  }
}

}  // namespace
#pragma GCC pop_options

namespace {
const Bf16KernelSet kAvx512Bf16{kPanelRows, convertRows, packPanel, panelTimesBlock};

bool forced(const char* name) { return environmentSwitch(name); }

const Bf16KernelSet* choose() {
  if (forced("QUENDRIX_WHISPER_F32") || forced("QUENDRIX_WHISPER_NO_AVX2") || forced("QUENDRIX_WHISPER_NO_AVX512") ||
      forced("QUENDRIX_WHISPER_NO_BF16")) {
    return nullptr;
  }
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bf16") && __builtin_cpu_supports("f16c")) {
    return &kAvx512Bf16;
  }
  return nullptr;
}
}  // namespace

const Bf16KernelSet* bf16Kernels() {
  static const Bf16KernelSet* const chosen = choose();
  return chosen;
}

#else

const Bf16KernelSet* bf16Kernels() { return nullptr; }

#endif

}  // namespace quendrix::whisper

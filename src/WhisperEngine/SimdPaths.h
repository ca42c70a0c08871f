#pragma once
// What the float kernels share inside the engine: which vector paths this processor takes, and the helpers that
// several of their files use. Not part of the kernels' interface (Kernels.h).

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "WhisperEngine/Switches.h"

namespace quendrix::whisper {

#if defined(__x86_64__)
// QUENDRIX_WHISPER_NO_AVX2 forces the plain paths (and QUENDRIX_WHISPER_NO_AVX512 the AVX2 ones), so that tests
// cover every path on one machine.
inline const bool kHaveAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                              !environmentSwitch("QUENDRIX_WHISPER_NO_AVX2");

inline const bool kHaveAvx512 = kHaveAvx2 && __builtin_cpu_supports("avx512f") &&
                                __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                                !environmentSwitch("QUENDRIX_WHISPER_NO_AVX512");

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

// Few input rows (the decoder's one token) times half-precision weight rows read as stored:
// Y[m * ldy + r] = row m of X (K values) . weight row r, for m < M (at most 4) and r < rows. Needs kHaveAvx2.
void halfRowsTimesFewInputs(int M, int K, const float* X, const std::uint8_t* W, std::size_t rowBytes, int rows,
                            float* Y, std::size_t ldy);
#else
inline const bool kHaveAvx2 = false;
inline const bool kHaveAvx512 = false;
#endif

}  // namespace quendrix::whisper

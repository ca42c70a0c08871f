// Functions of one row at a time: layer norm, GELU and softmax, vectorised where the processor allows.

#include "WhisperEngine/Kernels.h"
#include "WhisperEngine/SimdPaths.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quendrix::whisper {

float gelu(float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)); }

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

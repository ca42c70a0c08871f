#include "WhisperEngine/Tensor.h"

#include "WhisperEngine/Switches.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace quendrix::whisper {

bool tensorTypeLayout(std::int32_t type, int& blockElements, int& blockBytes) {
  switch (static_cast<TensorType>(type)) {
    case TensorType::f32: blockElements = 1; blockBytes = 4; return true;
    case TensorType::f16: blockElements = 1; blockBytes = 2; return true;
    case TensorType::q4_0: blockElements = 32; blockBytes = 18; return true;
    case TensorType::q4_1: blockElements = 32; blockBytes = 20; return true;
    case TensorType::q5_0: blockElements = 32; blockBytes = 22; return true;
    case TensorType::q5_1: blockElements = 32; blockBytes = 24; return true;
    case TensorType::q8_0: blockElements = 32; blockBytes = 34; return true;
  }
  return false;
}

const char* tensorTypeName(TensorType type) {
  switch (type) {
    case TensorType::f32: return "f32";
    case TensorType::f16: return "f16";
    case TensorType::q4_0: return "q4_0";
    case TensorType::q4_1: return "q4_1";
    case TensorType::q5_0: return "q5_0";
    case TensorType::q5_1: return "q5_1";
    case TensorType::q8_0: return "q8_0";
  }
  return "unknown";
}

float halfToFloat(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1f;
  std::uint32_t mantissa = h & 0x3ff;
  std::uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {  // subnormal: renormalise
      exponent = 127 - 15 + 1;
      while ((mantissa & 0x400) == 0) {
        mantissa <<= 1;
        --exponent;
      }
      mantissa &= 0x3ff;
      bits = sign | (exponent << 23) | (mantissa << 13);
    }
  } else if (exponent == 31) {
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

std::uint16_t floatToHalf(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, sizeof x);
  const std::uint32_t sign = (x >> 16) & 0x8000;
  const std::int32_t exponent = static_cast<std::int32_t>((x >> 23) & 0xff) - 127 + 15;
  std::uint32_t mantissa = x & 0x7fffff;
  if (((x >> 23) & 0xff) == 0xff) return static_cast<std::uint16_t>(sign | 0x7c00 | (mantissa ? 0x200 : 0));
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7c00);
  if (exponent <= 0) {
    if (exponent < -10) return static_cast<std::uint16_t>(sign);
    mantissa |= 0x800000;
    const int shift = 14 - exponent;
    std::uint32_t half = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (half & 1))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t half = sign | (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
  const std::uint32_t rest = mantissa & 0x1fff;
  if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;  // may carry into the exponent, which is right
  return static_cast<std::uint16_t>(half);
}

namespace {

std::uint16_t readU16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

#if defined(__x86_64__)
__attribute__((target("avx2,f16c"))) void halfRowF16c(const std::uint8_t* src, float* dst, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) dst[i] = halfToFloat(readU16(src + 2 * i));
}
// Eight bytes of signed values times d, stored as floats.
__attribute__((target("avx2"))) inline void storeScaled(__m128i eightBytes, __m256 d, float* dst) {
  _mm256_storeu_ps(dst, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(eightBytes)), d));
}

__attribute__((target("avx2"))) inline void storeBlock(__m256i values, __m256 d, float* dst) {
  const __m128i low = _mm256_castsi256_si128(values);
  const __m128i high = _mm256_extracti128_si256(values, 1);
  storeScaled(low, d, dst);
  storeScaled(_mm_srli_si128(low, 8), d, dst + 8);
  storeScaled(high, d, dst + 16);
  storeScaled(_mm_srli_si128(high, 8), d, dst + 24);
}

__attribute__((target("avx2"))) void q8RowAvx2(const std::uint8_t* src, float* dst, std::int64_t n) {
  for (std::int64_t b = 0; b < n / 32; ++b, src += 34, dst += 32) {
    const __m256 d = _mm256_set1_ps(halfToFloat(readU16(src)));
    storeBlock(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2)), d, dst);
  }
}

// Element j of a q5_0 block takes its fifth bit from bit j of qh: spread qh's bytes so that byte j of the vector
// holds qh byte j / 8, then test bit j % 8.
__attribute__((target("avx2"))) void q5RowAvx2(const std::uint8_t* src, float* dst, std::int64_t n) {
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                          2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i bits = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  const __m256i low4 = _mm256_set1_epi8(0x0f);
  const __m256i fifth = _mm256_set1_epi8(0x10);
  for (std::int64_t b = 0; b < n / 32; ++b, src += 22, dst += 32) {
    const __m256 d = _mm256_set1_ps(halfToFloat(readU16(src)));
    std::uint32_t qh;
    std::memcpy(&qh, src + 2, 4);
    const __m256i high = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(qh)), spread);
    const __m256i fifthBits = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(high, bits), bits), fifth);
    const __m128i qs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 6));
    const __m256i nibbles =
        _mm256_and_si256(_mm256_set_m128i(_mm_srli_epi16(qs, 4), qs), low4);  // elements 0-15 low, 16-31 high
    const __m256i values = _mm256_sub_epi8(_mm256_or_si256(nibbles, fifthBits), fifth);
    storeBlock(values, d, dst);
  }
}

// QUENDRIX_WHISPER_NO_AVX2 forces the plain conversions, so that tests cover them on any machine.
const bool kPlainForced = environmentSwitch("QUENDRIX_WHISPER_NO_AVX2");
bool cpuHasF16c() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0 && __builtin_cpu_supports("avx2");
}
const bool kHaveF16c = cpuHasF16c() && !kPlainForced;
const bool kHaveAvx2 = __builtin_cpu_supports("avx2") && !kPlainForced;
#endif

}  // namespace

void dequantizeRow(TensorType type, const std::uint8_t* src, float* dst, std::int64_t n) {
  switch (type) {
    case TensorType::f32:
      std::memcpy(dst, src, static_cast<std::size_t>(n) * 4);
      return;
    case TensorType::f16:
#if defined(__x86_64__)
      if (kHaveF16c) {
        halfRowF16c(src, dst, n);
        return;
      }
#endif
      for (std::int64_t i = 0; i < n; ++i) dst[i] = halfToFloat(readU16(src + 2 * i));
      return;
    case TensorType::q8_0:
#if defined(__x86_64__)
      if (kHaveAvx2) {
        q8RowAvx2(src, dst, n);
        return;
      }
#endif
      for (std::int64_t b = 0; b < n / 32; ++b, src += 34, dst += 32) {
        const float d = halfToFloat(readU16(src));
        const auto* q = reinterpret_cast<const std::int8_t*>(src + 2);
        for (int j = 0; j < 32; ++j) dst[j] = d * static_cast<float>(q[j]);
      }
      return;
    case TensorType::q4_0:
      for (std::int64_t b = 0; b < n / 32; ++b, src += 18, dst += 32) {
        const float d = halfToFloat(readU16(src));
        const std::uint8_t* q = src + 2;
        for (int j = 0; j < 16; ++j) {
          dst[j] = d * static_cast<float>((q[j] & 0x0f) - 8);
          dst[j + 16] = d * static_cast<float>((q[j] >> 4) - 8);
        }
      }
      return;
    case TensorType::q4_1:
      for (std::int64_t b = 0; b < n / 32; ++b, src += 20, dst += 32) {
        const float d = halfToFloat(readU16(src));
        const float m = halfToFloat(readU16(src + 2));
        const std::uint8_t* q = src + 4;
        for (int j = 0; j < 16; ++j) {
          dst[j] = d * static_cast<float>(q[j] & 0x0f) + m;
          dst[j + 16] = d * static_cast<float>(q[j] >> 4) + m;
        }
      }
      return;
    case TensorType::q5_0:
#if defined(__x86_64__)
      if (kHaveAvx2) {
        q5RowAvx2(src, dst, n);
        return;
      }
#endif
      for (std::int64_t b = 0; b < n / 32; ++b, src += 22, dst += 32) {
        const float d = halfToFloat(readU16(src));
        std::uint32_t high;
        std::memcpy(&high, src + 2, 4);
        const std::uint8_t* q = src + 6;
        for (int j = 0; j < 16; ++j) {
          const int h0 = static_cast<int>(((high >> j) << 4) & 0x10);
          const int h1 = static_cast<int>((high >> (j + 12)) & 0x10);
          dst[j] = d * static_cast<float>(((q[j] & 0x0f) | h0) - 16);
          dst[j + 16] = d * static_cast<float>(((q[j] >> 4) | h1) - 16);
        }
      }
      return;
    case TensorType::q5_1:
      for (std::int64_t b = 0; b < n / 32; ++b, src += 24, dst += 32) {
        const float d = halfToFloat(readU16(src));
        const float m = halfToFloat(readU16(src + 2));
        std::uint32_t high;
        std::memcpy(&high, src + 4, 4);
        const std::uint8_t* q = src + 8;
        for (int j = 0; j < 16; ++j) {
          const int h0 = static_cast<int>(((high >> j) << 4) & 0x10);
          const int h1 = static_cast<int>((high >> (j + 12)) & 0x10);
          dst[j] = d * static_cast<float>((q[j] & 0x0f) | h0) + m;
          dst[j + 16] = d * static_cast<float>((q[j] >> 4) | h1) + m;
        }
      }
      return;
  }
}

}  // namespace quendrix::whisper

#pragma once
// Matrix products on weights packed a panel at a time for the processor's dot-product instructions: integer
// products for q5_0 and q8_0 weights, one set of kernels per instruction set (AVX-512 VNNI, AVX-VNNI, AVX2), and
// bfloat16 products for f16 weights (AVX-512 BF16), chosen at run time. Products.cpp drives them; this header is
// their interface.

#include <cstddef>
#include <cstdint>

#include "WhisperEngine/Tensor.h"

namespace quendrix::whisper {

// Rows of activations quantized per block of 32 values: value = scales[block] * values[i], values in [-127, 127];
// sums[block] is the sum of the block's values. Row m's values start at m * K, its scales and sums at m * K / 32.
struct QuantizedRows {
  std::int8_t* values = nullptr;
  float* scales = nullptr;
  std::int32_t* sums = nullptr;
};

struct IntegerKernelSet {
  const char* name;
  int panelRows;  // weight rows per packed panel
  void (*quantizeRows)(const float* X, int K, int first, int count, QuantizedRows& out);
  // Y[m * ldy + r] = row m of X . weight row n0 + r, for m < M (at most 4) and r < rows.
  void (*fewInputs)(int M, int K, const QuantizedRows& X, const Tensor& weight, int n0, int rows, float* Y,
                    std::size_t ldy);
  // Packs weight rows [n0, n0 + rows) into panelRows * K bytes and panelRows * K / 32 scales.
  void (*packPanel)(const Tensor& weight, int n0, int rows, int K, std::uint8_t* packed, float* scales);
  // Y[i * ldy + r] = row m0 + i of X . packed row r, for i < count and r < rows.
  void (*panelTimesBlock)(int K, const QuantizedRows& X, int m0, int count, const std::uint8_t* packed,
                          const float* scales, TensorType type, float* Y, std::size_t ldy, int rows);
};

// The best set this processor runs, within the limits the environment sets (QUENDRIX_WHISPER_F32,
// QUENDRIX_WHISPER_NO_AVX2, QUENDRIX_WHISPER_NO_AVX512, QUENDRIX_WHISPER_NO_VNNI); null: use f32 products.
const IntegerKernelSet* integerKernels();

// bfloat16 products: rows of activations and panels of weights rounded to bfloat16 (to nearest, ties to even) and
// multiplied in pairs with f32 sums. K is padded to an even count (`paddedColumns`) with zeros.
struct Bf16KernelSet {
  int panelRows;
  // Rows [first, first + count) of X (K columns) into `out` (paddedColumns(K) values a row).
  void (*convertRows)(const float* X, int K, int first, int count, std::uint16_t* out);
  // Packs f16 weight rows [n0, n0 + rows) into panelRows * paddedColumns(K) values.
  void (*packPanel)(const Tensor& weight, int n0, int rows, int K, std::uint16_t* packed);
  // Y[i * ldy + r] = row m0 + i of X . packed row r, for i < count and r < rows.
  void (*panelTimesBlock)(int K, const std::uint16_t* X, int m0, int count, const std::uint16_t* packed, float* Y,
                          std::size_t ldy, int rows);
};
inline int paddedColumns(int K) { return (K + 1) & ~1; }

// The bfloat16 set when the processor has AVX-512 BF16 and the environment allows it (QUENDRIX_WHISPER_F32,
// QUENDRIX_WHISPER_NO_AVX2, QUENDRIX_WHISPER_NO_AVX512, QUENDRIX_WHISPER_NO_BF16 switch it off); null otherwise.
const Bf16KernelSet* bf16Kernels();

}  // namespace quendrix::whisper

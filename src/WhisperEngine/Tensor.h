#pragma once
// A view of one weight tensor as stored in the model file, and the conversions the kernels need.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quendrix::whisper {

// ggml type numbers as they appear in the file.
enum class TensorType : std::int32_t { f32 = 0, f16 = 1, q4_0 = 2, q4_1 = 3, q5_0 = 6, q5_1 = 7, q8_0 = 8 };

// Elements per block and bytes per block of a type; false for a number this engine does not know.
bool tensorTypeLayout(std::int32_t type, int& blockElements, int& blockBytes);
const char* tensorTypeName(TensorType type);

// Rows are the innermost dimension ne[0]; a matrix of N rows of K columns has ne = {K, N, 1}.
struct Tensor {
  std::string name;
  TensorType type = TensorType::f32;
  int dims = 0;
  std::int64_t ne[3] = {1, 1, 1};
  const std::uint8_t* data = nullptr;  // inside the mapped file; not aligned
  std::size_t bytes = 0;
  std::size_t rowBytes = 0;

  std::int64_t columns() const { return ne[0]; }
  std::int64_t rows() const { return ne[1] * ne[2]; }
  const std::uint8_t* row(std::int64_t r) const { return data + static_cast<std::size_t>(r) * rowBytes; }
};

// Converts n elements (a multiple of the type's block size) of one stored row to floats.
void dequantizeRow(TensorType type, const std::uint8_t* src, float* dst, std::int64_t n);

float halfToFloat(std::uint16_t h);
std::uint16_t floatToHalf(float f);

}  // namespace quendrix::whisper

// The numeric kernels against plain double-precision loops, on shapes with every kind of remainder; the block
// formats on hand-worked blocks; the thread pool on many back-to-back loops. CTest runs this file twice: with the
// widest vector instructions of the machine and with AVX-512 switched off.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include "WhisperEngine/Kernels.h"
#include "WhisperEngine/Tensor.h"

namespace quendrix::whisper {
namespace {

std::vector<float> randomValues(std::size_t n, unsigned seed, float scale = 1.0f) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-scale, scale);
  std::vector<float> values(n);
  for (float& v : values) v = uniform(random);
  return values;
}

TEST(KernelsTest, MatrixProductMatchesPlainSumsForEveryShape) {
  struct Shape {
    int M, N, K, padding;
  };
  const Shape shapes[] = {{1, 1, 1, 0},   {1, 5, 7, 0},    {3, 4, 16, 3},  {4, 3, 17, 0},
                          {5, 7, 33, 1},  {13, 11, 300, 4}, {32, 64, 1500, 0}, {2, 129, 8, 0}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.M << "x" << s.N << "x" << s.K);
    const std::size_t ldx = s.K + s.padding, ldw = s.K + 2 * s.padding, ldy = s.N + s.padding;
    const auto X = randomValues(s.M * ldx, 1);
    const auto W = randomValues(s.N * ldw, 2);
    std::vector<float> Y(s.M * ldy, NAN);
    gemmTransposed(s.M, s.N, s.K, X.data(), ldx, W.data(), ldw, Y.data(), ldy);
    for (int m = 0; m < s.M; ++m) {
      for (int n = 0; n < s.N; ++n) {
        double expected = 0.0;
        for (int k = 0; k < s.K; ++k) expected += static_cast<double>(X[m * ldx + k]) * W[n * ldw + k];
        ASSERT_NEAR(Y[m * ldy + n], expected, 1e-5 * std::sqrt(static_cast<double>(s.K)) + 1e-6) << m << "," << n;
      }
      if (s.padding) {
        EXPECT_TRUE(std::isnan(Y[m * ldy + s.N])) << "wrote past the row";
      }
    }
  }
}

TEST(KernelsTest, AttentionScoresMatchPlainSumsForEveryShape) {
  // Key counts around the 16- and 64-wide blocks, query counts around the 4-row blocks, a head's 64 values and odd
  // sizes; rows further apart than they are long, as heads sit inside a wider state.
  for (int count : {1, 3, 4, 5, 32}) {
    for (int keys : {1, 15, 16, 17, 64, 100}) {
      for (int size : {1, 7, 64}) {
        SCOPED_TRACE(testing::Message() << count << " queries, " << keys << " keys of " << size);
        const std::size_t ld = static_cast<std::size_t>(size) + 3;
        const auto Q = randomValues(count * ld, 31);
        const auto K = randomValues(keys * ld, 32);
        std::vector<float> prepared(static_cast<std::size_t>(size) * keys);
        std::vector<float> scores(static_cast<std::size_t>(count) * keys + 1, NAN);
        prepareKeys(keys, size, K.data(), ld, prepared.data());
        queryKeyScores(count, keys, size, Q.data(), ld, K.data(), ld, prepared.data(), scores.data());
        for (int i = 0; i < count; ++i) {
          for (int j = 0; j < keys; ++j) {
            double expected = 0.0;
            for (int d = 0; d < size; ++d) expected += static_cast<double>(Q[i * ld + d]) * K[j * ld + d];
            ASSERT_NEAR(scores[static_cast<std::size_t>(i) * keys + j], expected, 1e-5 * std::sqrt(size) + 1e-6) << i << "," << j;
          }
        }
        EXPECT_TRUE(std::isnan(scores.back())) << "wrote past the scores";
      }
    }
  }
}

// A row-major matrix of `rows` x `columns` stored as f16, q8_0 or q5_0, as a model file holds it.
struct StoredMatrix {
  std::vector<std::uint8_t> bytes;
  Tensor tensor;
};

StoredMatrix store(const std::vector<float>& values, int rows, int columns, TensorType type) {
  StoredMatrix m;
  int blockElements = 1, blockBytes = 4;
  tensorTypeLayout(static_cast<std::int32_t>(type), blockElements, blockBytes);
  m.tensor.type = type;
  m.tensor.ne[0] = columns;
  m.tensor.ne[1] = rows;
  m.tensor.rowBytes = static_cast<std::size_t>(columns / blockElements) * blockBytes;
  m.bytes.resize(m.tensor.rowBytes * rows);
  for (int r = 0; r < rows; ++r) {
    std::uint8_t* out = m.bytes.data() + r * m.tensor.rowBytes;
    const float* in = values.data() + static_cast<std::size_t>(r) * columns;
    if (type == TensorType::f16) {
      for (int c = 0; c < columns; ++c) {
        const std::uint16_t h = floatToHalf(in[c]);
        std::memcpy(out + 2 * c, &h, 2);
      }
    } else if (type == TensorType::q8_0) {
      for (int b = 0; b < columns / 32; ++b, out += 34, in += 32) {
        float largest = 0.0f;
        for (int j = 0; j < 32; ++j) largest = std::max(largest, std::fabs(in[j]));
        const std::uint16_t d = floatToHalf(largest / 127.0f);
        std::memcpy(out, &d, 2);
        const float scale = halfToFloat(d);
        for (int j = 0; j < 32; ++j) out[2 + j] = static_cast<std::uint8_t>(static_cast<std::int8_t>(std::lround(scale ? in[j] / scale : 0)));
        if (b == 0) out[2] = 0x80;  // -128: the one value outside [-127, 127]
      }
    } else {  // q5_0: d, 32 fifth bits, 16 bytes of two nibbles
      for (int b = 0; b < columns / 32; ++b, out += 22, in += 32) {
        float largest = 0.0f;
        for (int j = 0; j < 32; ++j) largest = std::max(largest, std::fabs(in[j]));
        const std::uint16_t d = floatToHalf(largest / 16.0f);
        std::memcpy(out, &d, 2);
        const float scale = halfToFloat(d);
        std::uint32_t high = 0;
        std::uint8_t q[32];
        for (int j = 0; j < 32; ++j) {
          q[j] = static_cast<std::uint8_t>(std::clamp<long>(std::lround(scale ? in[j] / scale : 0) + 16, 0, 31));
          high |= static_cast<std::uint32_t>(q[j] >> 4) << j;
        }
        std::memcpy(out + 2, &high, 4);
        for (int j = 0; j < 16; ++j) out[6 + j] = static_cast<std::uint8_t>((q[j] & 15) | (q[j + 16] & 15) << 4);
      }
    }
  }
  m.tensor.data = m.bytes.data();
  m.tensor.bytes = m.bytes.size();
  return m;
}

TEST(KernelsTest, LinearLayerOnStoredWeightsMatchesTheDequantisedProduct) {
  Compute compute(3);
  constexpr int kInputs = 96, kOutputs = 70;
  const auto weights = randomValues(kInputs * kOutputs, 3, 0.2f);
  const auto bias = randomValues(kOutputs, 4);
  for (TensorType type : {TensorType::f16, TensorType::q8_0}) {
    if (productKind(type) == ProductKind::integer) continue;  // products of rounded activations: the next tests
    const StoredMatrix stored = store(weights, kOutputs, kInputs, type);
    std::vector<float> dequantised(kInputs);
    for (int M : {1, 3, 4, 5, 200}) {  // the decoder's few rows and the encoder's many take different paths
      if (M > 4 && productKind(type) == ProductKind::bf16) continue;
      for (Activation activation : {Activation::none, Activation::gelu}) {
        SCOPED_TRACE(testing::Message() << tensorTypeName(type) << " M=" << M << " gelu=" << (activation == Activation::gelu));
        const auto X = randomValues(static_cast<std::size_t>(M) * kInputs, 5 + M);
        std::vector<float> Y(static_cast<std::size_t>(M) * kOutputs);
        linear(compute, X.data(), M, stored.tensor, bias, Y.data(), activation);
        for (int n = 0; n < kOutputs; ++n) {
          dequantizeRow(type, stored.tensor.row(n), dequantised.data(), kInputs);
          for (int m = 0; m < M; ++m) {
            double sum = bias[n];
            for (int k = 0; k < kInputs; ++k) sum += static_cast<double>(X[m * kInputs + k]) * dequantised[k];
            if (activation == Activation::gelu) sum = 0.5 * sum * (1.0 + std::erf(sum / std::sqrt(2.0)));
            ASSERT_NEAR(Y[m * kOutputs + n], sum, 2e-5) << m << "," << n;
          }
        }
      }
    }
  }
}

// The integer products quantize each block of 32 activations to int8 (scale = largest magnitude / 127, values
// rounded to nearest, ties to even) and multiply them with the stored blocks exactly: the result equals the
// product of the rounded activations up to float rounding, and the exact product within 1 % of its scale. Row counts
// cover the few-rows kernel, the packed kernel's 4- and 2-row blocks and their remainders; output counts panels of
// 16 and 32 rows and a part of one; q8_0 includes the value -128.
TEST(KernelsTest, IntegerProductsEqualProductsOfBlockwiseRoundedActivations) {
  for (TensorType type : {TensorType::q8_0, TensorType::q5_0}) {
    if (productKind(type) != ProductKind::integer) GTEST_SKIP() << "no integer products on this path";
  }
  std::printf("integer products: %s\n", productPathName(TensorType::q5_0));
  Compute compute(3);
  struct Shape {
    int M, N, K;
  };
  for (const Shape s : {Shape{1, 70, 96}, Shape{3, 33, 32}, Shape{4, 64, 1280}, Shape{5, 70, 96}, Shape{67, 48, 384},
                        Shape{200, 70, 96}}) {
    const auto weights = randomValues(static_cast<std::size_t>(s.N) * s.K, 11, 0.2f);
    const auto bias = randomValues(static_cast<std::size_t>(s.N), 12);
    auto X = randomValues(static_cast<std::size_t>(s.M) * s.K, 13 + s.M, 2.0f);
    std::fill(X.begin(), X.begin() + 32, 0.0f);  // a block of zeros has scale 0
    for (TensorType type : {TensorType::q8_0, TensorType::q5_0}) {
      SCOPED_TRACE(testing::Message() << tensorTypeName(type) << " " << s.M << "x" << s.N << "x" << s.K);
      const StoredMatrix stored = store(weights, s.N, s.K, type);
      std::vector<float> Y(static_cast<std::size_t>(s.M) * s.N);
      linear(compute, X.data(), s.M, stored.tensor, bias, Y.data());
      std::vector<float> rounded(X.size());
      for (std::size_t b = 0; b < X.size(); b += 32) {
        float largest = 0.0f;
        for (std::size_t j = b; j < b + 32; ++j) largest = std::max(largest, std::fabs(X[j]));
        const float inverse = largest > 0.0f ? 127.0f / largest : 0.0f;
        for (std::size_t j = b; j < b + 32; ++j) rounded[j] = std::nearbyint(X[j] * inverse) * (largest / 127.0f);
      }
      std::vector<float> w(static_cast<std::size_t>(s.K));
      for (int n = 0; n < s.N; ++n) {
        dequantizeRow(type, stored.tensor.row(n), w.data(), s.K);
        for (int m = 0; m < s.M; ++m) {
          double ofRounded = bias[n], exact = bias[n], scale = std::fabs(bias[n]);
          for (int k = 0; k < s.K; ++k) {
            ofRounded += static_cast<double>(rounded[m * s.K + k]) * w[k];
            exact += static_cast<double>(X[m * s.K + k]) * w[k];
            scale += std::fabs(static_cast<double>(X[m * s.K + k]) * w[k]);
          }
          const float y = Y[static_cast<std::size_t>(m) * s.N + n];
          ASSERT_NEAR(y, ofRounded, 1e-5 * scale) << m << "," << n;
          ASSERT_NEAR(y, exact, 1e-2 * scale) << m << "," << n;
        }
      }
    }
  }
}

float toBf16(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  bits = (bits + 0x7fff + ((bits >> 16) & 1)) & 0xffff0000u;
  std::memcpy(&f, &bits, 4);
  return f;
}

// bfloat16 products (f16 weights, more than the decoder's few rows): equal to the product of the activations and
// weights rounded to bfloat16 up to float rounding, and to the exact product within 0.5 % of its scale. Odd and
// block-less column counts (the first convolution has 3 x 80), panels of 32 rows and a part of one, the kernel's
// 6-row blocks and remainders.
TEST(KernelsTest, Bf16ProductsEqualProductsOfRoundedValues) {
  if (productKind(TensorType::f16) != ProductKind::bf16) GTEST_SKIP() << "no bfloat16 products on this path";
  Compute compute(3);
  struct Shape {
    int M, N, K;
  };
  for (const Shape s : {Shape{5, 70, 96}, Shape{6, 32, 33}, Shape{13, 33, 240}, Shape{200, 64, 384}, Shape{7, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << s.M << "x" << s.N << "x" << s.K);
    const auto weights = randomValues(static_cast<std::size_t>(s.N) * s.K, 21, 0.2f);
    const auto bias = randomValues(static_cast<std::size_t>(s.N), 22);
    const auto X = randomValues(static_cast<std::size_t>(s.M) * s.K, 23 + s.M, 2.0f);
    const StoredMatrix stored = store(weights, s.N, s.K, TensorType::f16);
    std::vector<float> Y(static_cast<std::size_t>(s.M) * s.N);
    linear(compute, X.data(), s.M, stored.tensor, bias, Y.data());
    std::vector<float> w(static_cast<std::size_t>(s.K));
    for (int n = 0; n < s.N; ++n) {
      dequantizeRow(TensorType::f16, stored.tensor.row(n), w.data(), s.K);
      for (int m = 0; m < s.M; ++m) {
        double ofRounded = bias[n], exact = bias[n], scale = std::fabs(bias[n]);
        for (int k = 0; k < s.K; ++k) {
          const float x = X[static_cast<std::size_t>(m) * s.K + k];
          ofRounded += static_cast<double>(toBf16(x)) * toBf16(w[k]);
          exact += static_cast<double>(x) * w[k];
          scale += std::fabs(static_cast<double>(x) * w[k]);
        }
        const float y = Y[static_cast<std::size_t>(m) * s.N + n];
        ASSERT_NEAR(y, ofRounded, 1e-5 * scale) << m << "," << n;
        ASSERT_NEAR(y, exact, 5e-3 * scale) << m << "," << n;
      }
    }
  }
}

TEST(KernelsTest, BlockFormatsDecodeHandWorkedBlocks) {
  // d = 0.5 (half 0x3800), m = -1 (half 0xbc00); qs[0] = 0x21 (low nibble 1, high nibble 2), qs[1] = 0xf0;
  // qh has bit 0 (element 0), bit 16 (element 16) and bit 17 (element 17) set.
  struct Case {
    TensorType type;
    std::vector<std::uint8_t> block;
    float element0, element1, element16, element17;
  };
  const std::vector<std::uint8_t> nibbles = {0x21, 0xf0};
  auto block = [&](std::vector<std::uint8_t> head, std::size_t total) {
    head.insert(head.end(), nibbles.begin(), nibbles.end());
    head.resize(total, 0);
    return head;
  };
  const Case cases[] = {
      // q4_0: d * (nibble - 8)
      {TensorType::q4_0, block({0x00, 0x38}, 18), 0.5f * (1 - 8), 0.5f * (0 - 8), 0.5f * (2 - 8), 0.5f * (15 - 8)},
      // q4_1: d * nibble + m
      {TensorType::q4_1, block({0x00, 0x38, 0x00, 0xbc}, 20), 0.5f * 1 - 1, 0.5f * 0 - 1, 0.5f * 2 - 1, 0.5f * 15 - 1},
      // q5_0: d * ((nibble | high bit << 4) - 16)
      {TensorType::q5_0, block({0x00, 0x38, 0x01, 0x00, 0x03, 0x00}, 22), 0.5f * (17 - 16), 0.5f * (0 - 16),
       0.5f * (18 - 16), 0.5f * (31 - 16)},
      // q5_1: d * (nibble | high bit << 4) + m
      {TensorType::q5_1, block({0x00, 0x38, 0x00, 0xbc, 0x01, 0x00, 0x03, 0x00}, 24), 0.5f * 17 - 1, 0.5f * 0 - 1,
       0.5f * 18 - 1, 0.5f * 31 - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tensorTypeName(c.type));
    float out[32];
    dequantizeRow(c.type, c.block.data(), out, 32);
    EXPECT_EQ(out[0], c.element0);
    EXPECT_EQ(out[1], c.element1);
    EXPECT_EQ(out[16], c.element16);
    EXPECT_EQ(out[17], c.element17);
  }
}

TEST(KernelsTest, HalfPrecisionConversionsRoundTrip) {
  const struct {
    std::uint16_t half;
    float value;
  } cases[] = {{0x3c00, 1.0f}, {0xc000, -2.0f}, {0x7bff, 65504.0f}, {0x0001, 5.9604645e-8f}, {0x0400, 6.1035156e-5f},
               {0x0000, 0.0f}, {0x7c00, INFINITY}};
  for (const auto& c : cases) {
    EXPECT_EQ(halfToFloat(c.half), c.value) << std::hex << c.half;
    EXPECT_EQ(floatToHalf(c.value), c.half) << c.value;
  }
  EXPECT_TRUE(std::isnan(halfToFloat(0x7e00)));
  EXPECT_EQ(floatToHalf(1e6f), 0x7c00) << "overflow goes to infinity";
  // f16 rows convert the same on the vector path and one by one.
  std::vector<std::uint8_t> row(2 * 19);
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 37 + 11);
  float out[19];
  dequantizeRow(TensorType::f16, row.data(), out, 19);
  for (int i = 0; i < 19; ++i) {
    std::uint16_t h;
    std::memcpy(&h, row.data() + 2 * i, 2);
    EXPECT_EQ(out[i], halfToFloat(h)) << i;
  }
}

TEST(KernelsTest, HalfPrecisionCacheRowsRoundAndMultiplyAsPlainLoopsDo) {
  // Rounding to half: to nearest, ties to even, the same on the vector path as one by one (19: a vector and a tail).
  std::vector<float> values = randomValues(19, 8, 70000.0f);
  values[0] = 1.0f + 1.0f / 2048;  // a tie, rounds down to even
  values[1] = 1.0f + 3.0f / 2048;  // a tie, rounds up to even
  std::vector<std::uint16_t> halves(values.size());
  toHalf(values.data(), halves.data(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(halves[i], floatToHalf(values[i])) << values[i];
  EXPECT_EQ(halves[0], 0x3c00);
  EXPECT_EQ(halves[1], 0x3c02);

  // Dot products of a float vector with strided half rows: every remainder of the 8- and 16-wide loops and of the 4-row
  // blocks.
  for (int n : {1, 7, 8, 16, 31, 64, 67}) {
    for (int count : {1, 3, 4, 9}) {
      SCOPED_TRACE(testing::Message() << n << " values, " << count << " rows");
      const std::size_t stride = static_cast<std::size_t>(n) + 5;
      const std::vector<float> x = randomValues(static_cast<std::size_t>(n), 9);
      const std::vector<float> source = randomValues(stride * count, 10);
      std::vector<std::uint16_t> rows(source.size());
      toHalf(source.data(), rows.data(), rows.size());
      std::vector<float> y(static_cast<std::size_t>(count) + 1, NAN);
      dotHalfRows(x.data(), n, rows.data(), stride, count, y.data());
      for (int r = 0; r < count; ++r) {
        double expected = 0.0;
        for (int k = 0; k < n; ++k) expected += static_cast<double>(x[k]) * halfToFloat(rows[r * stride + k]);
        EXPECT_NEAR(y[r], expected, 1e-5 * std::sqrt(static_cast<double>(n)) + 1e-6) << r;
      }
      EXPECT_TRUE(std::isnan(y[count])) << "wrote past the last row";
    }
  }

  // A vector times half rows taken column by column (the cross-attention keys, position last): runs of 64, 32, 16
  // and 8 columns and every kind of remainder, rows further apart than they are long.
  for (int n : {1, 5, 64}) {
    for (int count : {1, 7, 8, 15, 16, 17, 64, 100, 150}) {
      SCOPED_TRACE(testing::Message() << n << " rows, " << count << " columns");
      const std::size_t stride = static_cast<std::size_t>(count) + 3;
      const std::vector<float> x = randomValues(static_cast<std::size_t>(n), 11);
      const std::vector<float> source = randomValues(stride * n, 12);
      std::vector<std::uint16_t> rows(source.size());
      toHalf(source.data(), rows.data(), rows.size());
      std::vector<float> y(static_cast<std::size_t>(count) + 1, NAN);
      dotHalfColumns(x.data(), n, rows.data(), stride, count, y.data());
      for (int c = 0; c < count; ++c) {
        double expected = 0.0;
        for (int i = 0; i < n; ++i) expected += static_cast<double>(x[i]) * halfToFloat(rows[i * stride + c]);
        EXPECT_NEAR(y[c], expected, 1e-5 * std::sqrt(static_cast<double>(n)) + 1e-6) << c;
      }
      EXPECT_TRUE(std::isnan(y[count])) << "wrote past the last column";
    }
  }
}

TEST(KernelsTest, SoftmaxAndGeluStayCloseToTheExactForms) {
  std::vector<float> values = randomValues(1503, 6, 30.0f);
  values[7] = -std::numeric_limits<float>::infinity();  // a masked position
  std::vector<double> expected(values.size());
  const float scale = 0.125f;
  double largest = -INFINITY, sum = 0.0;
  for (float v : values) largest = std::max(largest, static_cast<double>(v) * scale);
  for (std::size_t i = 0; i < values.size(); ++i) sum += expected[i] = std::exp(values[i] * scale - largest);
  softmaxScaled(values.data(), static_cast<int>(values.size()), scale);
  for (std::size_t i = 0; i < values.size(); ++i) ASSERT_NEAR(values[i], expected[i] / sum, 1e-6 * expected[i] / sum + 1e-12) << i;
  EXPECT_EQ(values[7], 0.0f);

  std::vector<float> masked(20, -std::numeric_limits<float>::infinity());
  softmaxScaled(masked.data(), 20, 1.0f);
  for (float v : masked) EXPECT_EQ(v, 0.0f);

  std::vector<float> x;
  for (float v = -12.0f; v <= 12.0f; v += 0.01f) x.push_back(v);
  std::vector<float> y = x;
  geluRow(y.data(), static_cast<int>(y.size()));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double exact = 0.5 * x[i] * (1.0 + std::erf(x[i] / std::sqrt(2.0)));
    ASSERT_NEAR(y[i], exact, 1e-6 * std::max(1.0, std::fabs(exact))) << x[i];
  }
}

// The path switches are booleans: unset, empty, "0", "false", "no" and "off" leave the path alone, anything else
// forces it. CTest runs this file with every switch set to an "off" value (KernelsTestSwitchesOff) and under each
// forcing switch; whichever it is, the products must take the path the switches mean.
TEST(KernelsTest, ProductsTakeThePathTheSwitchesMean) {
  auto on = [](const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return false;
    std::string v(value);
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return !(v.empty() || v == "0" || v == "false" || v == "no" || v == "off");
  };
  const bool f32 = on("QUENDRIX_WHISPER_F32"), plain = on("QUENDRIX_WHISPER_NO_AVX2"),
             no512 = on("QUENDRIX_WHISPER_NO_AVX512"), noBf16 = on("QUENDRIX_WHISPER_NO_BF16");
  SCOPED_TRACE(testing::Message() << "f32 " << f32 << ", plain " << plain << ", no AVX-512 " << no512 << ", no bf16 "
                                  << noBf16);
  const std::string integerPath = productPathName(TensorType::q5_0);
  const std::string halfPath = productPathName(TensorType::f16);
  if (f32 || plain) {
    EXPECT_EQ(productKind(TensorType::q5_0), ProductKind::f32) << integerPath;
    EXPECT_EQ(productKind(TensorType::f16), ProductKind::f32) << halfPath;
  }
  if (plain) {
    EXPECT_EQ(integerPath, "f32-plain");
  }
  if (no512) {
    EXPECT_EQ(integerPath.find("avx512"), std::string::npos) << integerPath;
  }
  if (no512 || noBf16) {
    EXPECT_NE(productKind(TensorType::f16), ProductKind::bf16) << halfPath;
  }
#if defined(__x86_64__)
  if (!f32 && !plain && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
      __builtin_cpu_supports("f16c")) {
    EXPECT_EQ(productKind(TensorType::q5_0), ProductKind::integer) << integerPath;
  }
  if (!f32 && !plain && !no512 && __builtin_cpu_supports("avx512f")) {
    EXPECT_NE(integerPath.find("avx512"), std::string::npos) << integerPath;
  }
  if (!f32 && !plain && !no512 && !noBf16 && __builtin_cpu_supports("avx512bf16")) {
    EXPECT_EQ(productKind(TensorType::f16), ProductKind::bf16) << halfPath;
  }
#endif
}

TEST(ThreadPoolTest, EveryIndexRunsOnceInEveryLoop) {
  ThreadPool pool(4);
  // Many short loops back to back: a worker that wakes late must never run an index of the next loop twice.
  // Loops limited to fewer threads (0: all) use only the workers below the limit, the caller being worker 0.
  for (int round = 0; round < 3000; ++round) {
    const int count = round % 13;
    const int threads = round % 5;
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
    std::atomic<bool> badWorker{false};
    pool.run(
        count,
        [&](int index, int worker) {
          runs[static_cast<std::size_t>(index)].fetch_add(1);
          if (worker < 0 || worker >= (threads > 0 ? threads : pool.size())) badWorker = true;
        },
        threads);
    for (int i = 0; i < count; ++i) ASSERT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << "round " << round;
    ASSERT_FALSE(badWorker) << "round " << round;
  }
}


TEST(ThreadPoolTest, IdleWorkersSleepAndWakeForTheNextLoop) {
  ThreadPool pool(4);
  // Loops far apart: every one of them has to wake workers that went to sleep after the previous one, and none
  // may be lost (a lost wake-up would leave the caller doing every index alone, or waiting for ever).
  for (int round = 0; round < 20; ++round) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (pool.sleepingWorkers() < pool.size() - 1) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "idle workers never went to sleep";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::atomic<int>> runs(64);
    pool.run(64, [&](int index, int) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      runs[static_cast<std::size_t>(index)].fetch_add(1);
    });
    for (auto& r : runs) ASSERT_EQ(r.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace quendrix::whisper

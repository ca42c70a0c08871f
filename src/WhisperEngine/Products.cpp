// The drivers of the matrix products against stored weights: which kernel a weight type takes, how the work is cut
// into tasks for the pool, and the parallel helpers around them.

#include "WhisperEngine/Kernels.h"
#include "WhisperEngine/PackedKernels.h"
#include "WhisperEngine/SimdPaths.h"

#include <algorithm>

namespace quendrix::whisper {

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

namespace {

// The decoder's few rows read the stored rows directly, whatever the encoder uses: they are bound by reading the
// weights, not by arithmetic. Every product takes the same kernel and input width; all of them are one parallel
// loop of 64 output rows a task, with as many threads as the bytes read call for. False when these kernels do not
// apply (then nothing was computed).
bool fewRowProducts(Compute& compute, const float* X, int M, std::span<const Tensor* const> weights,
                    std::span<const std::vector<float>* const> biases, std::span<float* const> outputs,
                    Activation activation) {
  if (M > 4 || weights.empty()) return false;
  const Tensor& first = *weights.front();
  const int K = static_cast<int>(first.columns());
  for (const Tensor* w : weights) {
    if (w->type != first.type || w->columns() != first.columns()) return false;
  }
  const ProductKind kind = productKind(first.type);
  bool halves = false;
#if defined(__x86_64__)
  halves = first.type == TensorType::f16 && kHaveAvx2 && K % 8 == 0;
#endif
  if (kind != ProductKind::integer && !halves) return false;
  const PreparedInput in = kind == ProductKind::integer ? prepareInput(compute, kind, X, M, K) : PreparedInput{};
  constexpr int kRows = 64;
  std::vector<int> firstTask;
  int tasks = 0;
  std::size_t bytes = 0;
  for (const Tensor* w : weights) {
    firstTask.push_back(tasks);
    tasks += static_cast<int>((w->rows() + kRows - 1) / kRows);
    bytes += w->bytes;
  }
  compute.pool().run(
      tasks,
      [&](int task, int) {
        const std::size_t j =
            static_cast<std::size_t>(std::upper_bound(firstTask.begin(), firstTask.end(), task) - firstTask.begin() - 1);
        const Tensor& weight = *weights[j];
        const int N = static_cast<int>(weight.rows());
        const int n0 = (task - firstTask[j]) * kRows;
        const int rows = std::min(kRows, N - n0);
        float* Y = outputs[j];
        if (kind == ProductKind::integer) {
          integerKernels()->fewInputs(M, K, in.quantized, weight, n0, rows, Y + n0, N);
        } else {
#if defined(__x86_64__)
          halfRowsTimesFewInputs(M, K, X, weight.row(n0), weight.rowBytes, rows, Y + n0, N);
#endif
        }
        finishRows(Y + n0, M, rows, N, n0, *biases[j], activation);
      },
      compute.threadsFor(bytes));
  return true;
}

}  // namespace

void linear(Compute& compute, const float* X, int M, const Tensor& weight, const std::vector<float>& bias, float* Y,
            Activation activation) {
  const Tensor* weights[] = {&weight};
  const std::vector<float>* biases[] = {&bias};
  float* outputs[] = {Y};
  if (fewRowProducts(compute, X, M, weights, biases, outputs, activation)) return;
  const int N = static_cast<int>(weight.rows());
  const ProductSpec product{&weight, &bias};
  tiledProducts(
      compute, X, M, std::span<const ProductSpec>(&product, 1), activation,
      [&](int, int m0, int n0, int, std::size_t& ld) {
        ld = static_cast<std::size_t>(N);
        return Y + static_cast<std::size_t>(m0) * N + n0;
      },
      nullptr);
}

void linearSeveral(Compute& compute, const float* X, int M, std::span<const Linear* const> layers,
                   std::span<float* const> outputs) {
  std::vector<const Tensor*> weights;
  std::vector<const std::vector<float>*> biases;
  for (const Linear* layer : layers) {
    weights.push_back(layer->weight);
    biases.push_back(&layer->bias);
  }
  if (fewRowProducts(compute, X, M, weights, biases, outputs, Activation::none)) return;
  for (std::size_t j = 0; j < layers.size(); ++j) linear(compute, X, M, *layers[j], outputs[j]);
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

}  // namespace quendrix::whisper

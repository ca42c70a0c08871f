#pragma once
// The parsed contents of a ggml Whisper model file. Large matrices stay views into the file's bytes; small vectors
// (biases, norms, positional embeddings) are copied out as floats.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "WhisperEngine/Tensor.h"
#include "WhisperEngine/Tokenizer.h"
#include "WhisperEngine/WhisperEngine.h"

namespace quendrix::whisper {

struct HyperParameters {
  std::int32_t vocabularySize = 0;
  std::int32_t audioContext = 0;
  std::int32_t audioState = 0;
  std::int32_t audioHeads = 0;
  std::int32_t audioLayers = 0;
  std::int32_t textContext = 0;
  std::int32_t textState = 0;
  std::int32_t textHeads = 0;
  std::int32_t textLayers = 0;
  std::int32_t melBins = 0;
  std::int32_t fileType = 0;
};

struct Linear {
  const Tensor* weight = nullptr;  // rows = outputs, columns = inputs
  std::vector<float> bias;         // empty when the layer has none
};

struct LayerNorm {
  std::vector<float> weight;
  std::vector<float> bias;
};

struct AttentionWeights {
  Linear query, key, value, out;
};

struct EncoderBlock {
  LayerNorm attentionNorm;
  AttentionWeights attention;
  LayerNorm mlpNorm;
  Linear mlpUp, mlpDown;
};

struct DecoderBlock {
  LayerNorm attentionNorm;
  AttentionWeights attention;
  LayerNorm crossNorm;
  AttentionWeights cross;
  LayerNorm mlpNorm;
  Linear mlpUp, mlpDown;
};

struct ModelData {
  HyperParameters hp;
  ModelInfo info;
  Tokenizer tokenizer;
  static constexpr int kFilterColumns = 201;  // bins of a 400-point FFT
  std::vector<float> melFilters;              // melBins rows of kFilterColumns

  std::map<std::string, Tensor> tensors;

  const Tensor* conv1 = nullptr;  // ne = {3, melBins, state}
  std::vector<float> conv1Bias;
  const Tensor* conv2 = nullptr;  // ne = {3, state, state}
  std::vector<float> conv2Bias;
  std::vector<float> encoderPositions;  // audioContext rows of audioState
  std::vector<EncoderBlock> encoder;
  LayerNorm encoderNorm;

  const Tensor* tokenEmbedding = nullptr;  // vocabularySize rows of textState
  std::vector<float> decoderPositions;     // textContext rows of textState
  std::vector<DecoderBlock> decoder;
  LayerNorm decoderNorm;

  std::shared_ptr<const void> storage;  // keeps the bytes the tensors point into alive
};

// Parses and checks a whole model file held in `bytes`, which must outlive the result (set `storage`).
// Every count, size and offset is checked against the bytes before use.
Outcome<std::unique_ptr<ModelData>> parseModel(std::span<const std::uint8_t> bytes);

}  // namespace quendrix::whisper

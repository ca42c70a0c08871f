// Reads the ggml Whisper file layout:
//   u32 magic 0x67676d6c ("ggml")
//   11 x i32 hyper-parameters (vocabulary, audio context/state/heads/layers, text context/state/heads/layers,
//            mel bins, file type)
//   i32 mel bins, i32 filter columns, then bins x columns f32 (the mel filter bank)
//   i32 word count, then per word: u32 length, bytes
//   tensor records to the end of the file: i32 dims, i32 name length, i32 type, dims x i32 extents, name, data
// Nothing here trusts a number from the file before checking it against the bytes that remain.

#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>

#include "WhisperEngine/HugePages.h"
#include "WhisperEngine/ModelData.h"

namespace quendrix::whisper {

namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;

EngineError invalid(std::string message) { return {EngineError::Code::invalidModel, std::move(message)}; }
EngineError unsupported(std::string message) { return {EngineError::Code::unsupportedModel, std::move(message)}; }

std::string shapeText(const std::int64_t* ne, int dims) {
  std::ostringstream out;
  out << '[';
  for (int i = 0; i < dims; ++i) out << (i ? ", " : "") << ne[i];
  out << ']';
  return out.str();
}

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - position_; }
  std::size_t position() const { return position_; }
  bool atEnd() const { return position_ == bytes_.size(); }

  // Fails with a message naming what was being read and how short the file is.
  std::optional<EngineError> need(std::size_t count, const char* what) const {
    if (count <= remaining()) return std::nullopt;
    std::ostringstream out;
    out << "model file truncated at byte " << position_ << " while reading " << what << ": got " << remaining()
        << " bytes, expected " << count;
    return invalid(out.str());
  }
  template <class T>
  std::optional<EngineError> read(T& value, const char* what) {
    if (auto error = need(sizeof(T), what)) return error;
    std::memcpy(&value, bytes_.data() + position_, sizeof(T));
    position_ += sizeof(T);
    return std::nullopt;
  }
  const std::uint8_t* take(std::size_t count) {
    const std::uint8_t* p = bytes_.data() + position_;
    position_ += count;
    return p;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

struct Limits {
  const char* name;
  std::int32_t HyperParameters::*field;
  std::int32_t min;
  std::int32_t max;
};

// Bounds wide enough for every published model and narrow enough that no product of them overflows.
constexpr Limits kLimits[] = {
    {"audio context", &HyperParameters::audioContext, 1, 1500},
    {"audio state", &HyperParameters::audioState, 1, 4096},
    {"audio heads", &HyperParameters::audioHeads, 1, 64},
    {"audio layers", &HyperParameters::audioLayers, 1, 64},
    {"text context", &HyperParameters::textContext, 4, 1024},
    {"text state", &HyperParameters::textState, 1, 4096},
    {"text heads", &HyperParameters::textHeads, 1, 64},
    {"text layers", &HyperParameters::textLayers, 1, 64},
};

std::optional<EngineError> checkHyperParameters(const HyperParameters& hp) {
  for (const Limits& limit : kLimits) {
    const std::int32_t value = hp.*limit.field;
    if (value < limit.min || value > limit.max) {
      std::ostringstream out;
      out << "model " << limit.name << " out of range: got " << value << ", expected " << limit.min << " to "
          << limit.max;
      return invalid(out.str());
    }
  }
  if (hp.melBins != 80 && hp.melBins != 128) {
    return invalid("model mel bins: got " + std::to_string(hp.melBins) + ", expected 80 or 128");
  }
  if (!specialTokensFor(hp.vocabularySize)) {
    return invalid("model vocabulary size: got " + std::to_string(hp.vocabularySize) +
                   ", expected 51864, 51865 or 51866");
  }
  if (hp.audioState % hp.audioHeads != 0 || hp.textState % hp.textHeads != 0) {
    return invalid("model state is not a multiple of its head count");
  }
  if (hp.audioState != hp.textState) {
    return unsupported("audio state " + std::to_string(hp.audioState) + " differs from text state " +
                       std::to_string(hp.textState));
  }
  return std::nullopt;
}

// Reads tensor records up to the end of the bytes.
std::optional<EngineError> readTensors(Cursor& cursor, std::map<std::string, Tensor>& tensors) {
  while (!cursor.atEnd()) {
    std::int32_t dims = 0, nameLength = 0, type = 0;
    if (auto e = cursor.read(dims, "tensor dimension count")) return e;
    if (auto e = cursor.read(nameLength, "tensor name length")) return e;
    if (auto e = cursor.read(type, "tensor type")) return e;
    if (dims < 1 || dims > 3) return invalid("tensor dimension count: got " + std::to_string(dims) + ", expected 1 to 3");
    if (nameLength < 1 || nameLength > 256) {
      return invalid("tensor name length: got " + std::to_string(nameLength) + ", expected 1 to 256");
    }
    int blockElements = 0, blockBytes = 0;
    if (!tensorTypeLayout(type, blockElements, blockBytes)) {
      return unsupported("tensor type " + std::to_string(type) + " is not supported");
    }
    Tensor tensor;
    tensor.dims = dims;
    tensor.type = static_cast<TensorType>(type);
    std::int64_t elements = 1;
    for (int i = 0; i < dims; ++i) {
      std::int32_t extent = 0;
      if (auto e = cursor.read(extent, "tensor extent")) return e;
      if (extent < 1) return invalid("tensor extent: got " + std::to_string(extent) + ", expected at least 1");
      tensor.ne[i] = extent;
      // No file holds 2^40 elements; checking before multiplying keeps the product from overflowing.
      if (elements > (std::int64_t{1} << 40) / extent) return invalid("tensor too large for any model file");
      elements *= extent;
    }
    if (auto e = cursor.need(static_cast<std::size_t>(nameLength), "tensor name")) return e;
    const std::uint8_t* namePointer = cursor.take(static_cast<std::size_t>(nameLength));
    tensor.name.assign(reinterpret_cast<const char*>(namePointer), static_cast<std::size_t>(nameLength));
    if (tensor.ne[0] % blockElements != 0) {
      return invalid("tensor " + tensor.name + " row length " + std::to_string(tensor.ne[0]) +
                     " is not a multiple of the block size " + std::to_string(blockElements));
    }
    tensor.rowBytes = static_cast<std::size_t>(tensor.ne[0] / blockElements) * static_cast<std::size_t>(blockBytes);
    tensor.bytes = tensor.rowBytes * static_cast<std::size_t>(elements / tensor.ne[0]);
    const std::string what = "data of tensor " + tensor.name;
    if (auto e = cursor.need(tensor.bytes, what.c_str())) return e;
    tensor.data = cursor.take(tensor.bytes);
    if (tensors.count(tensor.name)) return invalid("tensor " + tensor.name + " appears twice");
    std::string name = tensor.name;
    tensors.emplace(std::move(name), std::move(tensor));
  }
  return std::nullopt;
}

class Binder {
 public:
  explicit Binder(const std::map<std::string, Tensor>& tensors) : tensors_(tensors) {}

  // A tensor of exactly the given extents (trailing extents of 1 may be left out in the file).
  const Tensor* get(const std::string& name, std::initializer_list<std::int64_t> shape) {
    if (error) return nullptr;
    auto it = tensors_.find(name);
    if (it == tensors_.end()) {
      error = invalid("model file lacks tensor " + name);
      return nullptr;
    }
    const Tensor& t = it->second;
    std::int64_t expected[3] = {1, 1, 1};
    int i = 0;
    for (std::int64_t extent : shape) expected[i++] = extent;
    if (t.ne[0] != expected[0] || t.ne[1] != expected[1] || t.ne[2] != expected[2]) {
      error = invalid("wrong shape for tensor " + name + ": got " + shapeText(t.ne, 3) + ", expected " +
                      shapeText(expected, 3));
      return nullptr;
    }
    ++used_;
    return &t;
  }

  std::vector<float> vector(const std::string& name, std::int64_t length) {
    return floats(get(name, {length}));
  }
  // Conv biases are written as a column ({1, n}) by some converters and as a plain vector by others.
  std::vector<float> columnOrVector(const std::string& name, std::int64_t length) {
    auto it = tensors_.find(name);
    if (!error && it != tensors_.end() && it->second.ne[0] == 1 && it->second.ne[1] == length) {
      ++used_;
      return floats(&it->second);
    }
    return vector(name, length);
  }
  std::vector<float> matrixFloats(const std::string& name, std::int64_t columns, std::int64_t rows) {
    return floats(get(name, {columns, rows}));
  }
  Linear linear(const std::string& prefix, std::int64_t inputs, std::int64_t outputs, bool withBias = true) {
    Linear layer;
    layer.weight = get(prefix + ".weight", {inputs, outputs});
    if (withBias) layer.bias = vector(prefix + ".bias", outputs);
    return layer;
  }
  LayerNorm norm(const std::string& prefix, std::int64_t length) {
    return {vector(prefix + ".weight", length), vector(prefix + ".bias", length)};
  }
  AttentionWeights attention(const std::string& prefix, std::int64_t state) {
    return {linear(prefix + ".query", state, state), linear(prefix + ".key", state, state, false),
            linear(prefix + ".value", state, state), linear(prefix + ".out", state, state)};
  }

  std::size_t used() const { return used_; }
  std::optional<EngineError> error;

 private:
  static std::vector<float> floats(const Tensor* t) {
    if (!t) return {};
    std::vector<float> out(static_cast<std::size_t>(t->columns() * t->rows()));
    for (std::int64_t r = 0; r < t->rows(); ++r) dequantizeRow(t->type, t->row(r), out.data() + r * t->columns(), t->columns());
    return out;
  }

  const std::map<std::string, Tensor>& tensors_;
  std::size_t used_ = 0;
};

std::optional<EngineError> bindWeights(ModelData& model) {
  const HyperParameters& hp = model.hp;
  Binder bind(model.tensors);
  const std::int64_t state = hp.audioState;
  model.conv1 = bind.get("encoder.conv1.weight", {3, hp.melBins, state});
  model.conv1Bias = bind.columnOrVector("encoder.conv1.bias", state);
  model.conv2 = bind.get("encoder.conv2.weight", {3, state, state});
  model.conv2Bias = bind.columnOrVector("encoder.conv2.bias", state);
  model.encoderPositions = bind.matrixFloats("encoder.positional_embedding", state, hp.audioContext);
  for (int i = 0; i < hp.audioLayers && !bind.error; ++i) {
    const std::string p = "encoder.blocks." + std::to_string(i);
    EncoderBlock block;
    block.attentionNorm = bind.norm(p + ".attn_ln", state);
    block.attention = bind.attention(p + ".attn", state);
    block.mlpNorm = bind.norm(p + ".mlp_ln", state);
    block.mlpUp = bind.linear(p + ".mlp.0", state, 4 * state);
    block.mlpDown = bind.linear(p + ".mlp.2", 4 * state, state);
    model.encoder.push_back(std::move(block));
  }
  model.encoderNorm = bind.norm("encoder.ln_post", state);

  const std::int64_t text = hp.textState;
  model.tokenEmbedding = bind.get("decoder.token_embedding.weight", {text, hp.vocabularySize});
  model.decoderPositions = bind.matrixFloats("decoder.positional_embedding", text, hp.textContext);
  for (int i = 0; i < hp.textLayers && !bind.error; ++i) {
    const std::string p = "decoder.blocks." + std::to_string(i);
    DecoderBlock block;
    block.attentionNorm = bind.norm(p + ".attn_ln", text);
    block.attention = bind.attention(p + ".attn", text);
    block.crossNorm = bind.norm(p + ".cross_attn_ln", text);
    block.cross = bind.attention(p + ".cross_attn", text);
    block.mlpNorm = bind.norm(p + ".mlp_ln", text);
    block.mlpUp = bind.linear(p + ".mlp.0", text, 4 * text);
    block.mlpDown = bind.linear(p + ".mlp.2", 4 * text, text);
    model.decoder.push_back(std::move(block));
  }
  model.decoderNorm = bind.norm("decoder.ln", text);
  if (bind.error) return bind.error;
  if (bind.used() != model.tensors.size()) {
    return invalid("model file has " + std::to_string(model.tensors.size()) + " tensors, expected " +
                   std::to_string(bind.used()));
  }
  return std::nullopt;
}

}  // namespace

Outcome<std::unique_ptr<ModelData>> parseModel(std::span<const std::uint8_t> bytes) {
  auto model = std::make_unique<ModelData>();
  Cursor cursor(bytes);
  std::uint32_t magic = 0;
  if (auto e = cursor.read(magic, "magic number")) return *e;
  if (magic != kMagic) {
    std::ostringstream out;
    out << "not a ggml model file: magic number got 0x" << std::hex << magic << ", expected 0x" << kMagic;
    return invalid(out.str());
  }
  HyperParameters& hp = model->hp;
  for (std::int32_t* field : {&hp.vocabularySize, &hp.audioContext, &hp.audioState, &hp.audioHeads, &hp.audioLayers,
                              &hp.textContext, &hp.textState, &hp.textHeads, &hp.textLayers, &hp.melBins,
                              &hp.fileType}) {
    if (auto e = cursor.read(*field, "hyper-parameters")) return *e;
  }
  if (auto e = checkHyperParameters(hp)) return *e;

  std::int32_t filterRows = 0, filterColumns = 0;
  if (auto e = cursor.read(filterRows, "mel filter rows")) return *e;
  if (auto e = cursor.read(filterColumns, "mel filter columns")) return *e;
  if (filterRows != hp.melBins) {
    return invalid("mel filter rows: got " + std::to_string(filterRows) + ", expected " + std::to_string(hp.melBins));
  }
  if (filterColumns != ModelData::kFilterColumns) {
    return invalid("mel filter columns: got " + std::to_string(filterColumns) + ", expected " +
                   std::to_string(ModelData::kFilterColumns));
  }
  const std::size_t filterBytes = static_cast<std::size_t>(filterRows) * static_cast<std::size_t>(filterColumns) * 4;
  if (auto e = cursor.need(filterBytes, "mel filters")) return *e;
  model->melFilters.resize(filterBytes / 4);
  std::memcpy(model->melFilters.data(), cursor.take(filterBytes), filterBytes);

  Vocabulary vocabulary = Vocabulary::multilingual;
  const SpecialTokens specials = *specialTokensFor(hp.vocabularySize, &vocabulary);
  std::int32_t words = 0;
  if (auto e = cursor.read(words, "vocabulary word count")) return *e;
  // Files store the regular tokens only, or every token including the special ones spelled out.
  if (words < 0 || words > hp.vocabularySize) {
    return invalid("vocabulary word count: got " + std::to_string(words) + ", expected 0 to " +
                   std::to_string(hp.vocabularySize));
  }
  std::vector<std::string> tokens(static_cast<std::size_t>(words));
  for (std::string& token : tokens) {
    std::uint32_t length = 0;
    if (auto e = cursor.read(length, "vocabulary word length")) return *e;
    if (length > 1024) return invalid("vocabulary word length: got " + std::to_string(length) + ", expected at most 1024");
    if (auto e = cursor.need(length, "vocabulary word")) return *e;
    token.assign(reinterpret_cast<const char*>(cursor.take(length)), length);
  }
  model->tokenizer = Tokenizer(std::move(tokens), specials);

  if (auto e = readTensors(cursor, model->tensors)) return *e;
  if (auto e = bindWeights(*model)) return *e;

  ModelInfo& info = model->info;
  info.vocabularySize = hp.vocabularySize;
  info.audioContext = hp.audioContext;
  info.audioState = hp.audioState;
  info.audioHeads = hp.audioHeads;
  info.audioLayers = hp.audioLayers;
  info.textContext = hp.textContext;
  info.textState = hp.textState;
  info.textHeads = hp.textHeads;
  info.textLayers = hp.textLayers;
  info.melBins = hp.melBins;
  info.fileType = hp.fileType;
  info.vocabulary = vocabulary;
  info.languageCount = vocabulary == Vocabulary::englishOnly ? 0 : specials.languageCount;
  info.fileSize = bytes.size();
  return model;
}

namespace {

struct Mapping {
  void* address = nullptr;
  std::size_t length = 0;
  ~Mapping() {
    if (address) munmap(address, length);
  }
};

// What the tensors point into: the mapped file, and the decoder's weights copied out of it.
struct Storage {
  std::shared_ptr<Mapping> mapping;
  PageBlock decoderWeights;
};

// The weights every decoder step reads in full (its layers' and the token embedding, which gives the logits) are
// copied as stored into one block of huge pages: one token reads them all, and reading them through the file's
// small pages costs a page walk every few rows and the prefetcher's stop at every page boundary (about a third of a
// step's time). Only where the system gives huge pages; elsewhere they stay mapped. Each tensor's pages in the
// mapping are dropped once copied, so that loading holds no more than one tensor twice.
void copyDecoderWeights(ModelData& data, Storage& storage) {
  if (!hugePagesAvailable()) return;
  std::set<const Tensor*> used{data.tokenEmbedding};
  for (const DecoderBlock& block : data.decoder) {
    for (const Linear* layer : {&block.attention.query, &block.attention.key, &block.attention.value,
                                &block.attention.out, &block.cross.query, &block.cross.out, &block.mlpUp,
                                &block.mlpDown}) {
      used.insert(layer->weight);
    }
  }
  constexpr std::size_t kAlign = 64;
  std::size_t total = 0;
  for (const Tensor* tensor : used) total += (tensor->bytes + kAlign - 1) / kAlign * kAlign;
  PageBlock block(total);
  if (!block.data()) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t kPiece = std::size_t{2} << 20;
  auto* at = static_cast<std::uint8_t*>(block.data());
  for (auto& [name, tensor] : data.tensors) {
    if (used.count(&tensor) == 0) continue;
    // A piece at a time, each piece's whole pages in the mapping dropped once copied.
    for (std::size_t done = 0; done < tensor.bytes; done += kPiece) {
      const std::size_t length = std::min(kPiece, tensor.bytes - done);
      std::memcpy(at + done, tensor.data + done, length);
      const auto first = reinterpret_cast<std::uintptr_t>(tensor.data + done);
      const auto begin = done == 0 ? (first + page - 1) / page * page : first / page * page;
      const auto end = (first + length) / page * page;
      if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    }
    tensor.data = at;
    at += (tensor.bytes + kAlign - 1) / kAlign * kAlign;
  }
  storage.decoderWeights = std::move(block);
}

}  // namespace

Model::Model(std::unique_ptr<ModelData> data) : data_(std::move(data)) {}
Model::~Model() = default;
const ModelInfo& Model::info() const { return data_->info; }
bool Model::isMultilingual() const { return data_->info.vocabulary != Vocabulary::englishOnly; }

Outcome<std::shared_ptr<const Model>> Model::load(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return EngineError{EngineError::Code::fileUnreadable, "cannot open " + path.string() + ": " + std::strerror(errno)};
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return EngineError{EngineError::Code::fileUnreadable, path.string() + " is not a regular file"};
  }
  auto mapping = std::make_shared<Mapping>();
  mapping->length = static_cast<std::size_t>(status.st_size);
  if (mapping->length == 0) {
    ::close(fd);
    return invalid("model file " + path.string() + " is empty");
  }
  // A private read-only mapping: the weights are paged in from the file as used and never copied.
  mapping->address = ::mmap(nullptr, mapping->length, PROT_READ, MAP_PRIVATE, fd, 0);
  const int mapError = errno;
  ::close(fd);
  if (mapping->address == MAP_FAILED) {
    mapping->address = nullptr;
    return EngineError{EngineError::Code::fileUnreadable, "cannot map " + path.string() + ": " + std::strerror(mapError)};
  }
  auto parsed = parseModel({static_cast<const std::uint8_t*>(mapping->address), mapping->length});
  if (!parsed) {
    EngineError error = std::move(parsed).error();
    error.message = path.filename().string() + ": " + error.message;
    return error;
  }
  std::unique_ptr<ModelData> data = std::move(parsed).value();
  auto storage = std::make_shared<Storage>();
  storage->mapping = mapping;
  copyDecoderWeights(*data, *storage);
  // Parsing touched the headers, the vocabulary and the small tensors it copied out. Drop those pages from the
  // process so that only the weights a transcription reads count against it; they come back from the page cache
  // when read.
  ::madvise(mapping->address, mapping->length, MADV_DONTNEED);
  data->storage = storage;
  return std::shared_ptr<const Model>(std::make_shared<Model>(std::move(data)));
}

}  // namespace quendrix::whisper

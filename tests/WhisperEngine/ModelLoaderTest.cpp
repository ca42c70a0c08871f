// The model file reader on generated files of every layout, and on damaged and hostile variants of one: each
// must end in a clear error naming what was found and what was expected, never in a crash or a read outside
// the file.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <functional>

#include "ChildProcess.h"
#include "TempDir.h"
#include "WhisperEngine/ModelData.h"
#include "WhisperEngine/WhisperEngine.h"
#include "WhisperReference.h"

namespace quendrix::whisper {
namespace {

using Bytes = std::vector<std::uint8_t>;

class ModelLoaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::referenceUnavailableReason().empty()) return;
    dir_ = new quendrix::testing::TempDir();
    ASSERT_TRUE(testing::makeModel(*dir_ / "small.bin", {"--wtype", "q8_0", "--layers", "1"}));
    std::ifstream in(*dir_ / "small.bin", std::ios::binary);
    bytes_ = new Bytes(std::istreambuf_iterator<char>(in), {});
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete bytes_;
    dir_ = nullptr;
    bytes_ = nullptr;
  }
  void SetUp() override {
    if (auto reason = testing::referenceUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  }

  static quendrix::testing::TempDir* dir_;
  static Bytes* bytes_;
};
quendrix::testing::TempDir* ModelLoaderTest::dir_ = nullptr;
Bytes* ModelLoaderTest::bytes_ = nullptr;

// Where the parts of a well-formed file begin, found by walking it.
struct Layout {
  std::size_t hyperParameters = 4;
  std::size_t filters = 48;
  std::size_t vocabulary = 0;
  std::size_t firstTensor = 0;
  struct Record {
    std::string name;
    std::size_t header, extents, nameAt, data, end;
    int dims;
  };
  std::vector<Record> tensors;
};

std::int32_t readI32(const Bytes& b, std::size_t at) {
  std::int32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void writeI32(Bytes& b, std::size_t at, std::int32_t v) { std::memcpy(b.data() + at, &v, 4); }

Layout layoutOf(const Bytes& b) {
  Layout l;
  l.vocabulary = 56 + static_cast<std::size_t>(readI32(b, 48)) * readI32(b, 52) * 4;
  std::size_t at = l.vocabulary + 4;
  for (int i = 0, n = readI32(b, l.vocabulary); i < n; ++i) at += 4 + static_cast<std::size_t>(readI32(b, at));
  l.firstTensor = at;
  while (at < b.size()) {
    Layout::Record r;
    r.header = at;
    r.dims = readI32(b, at);
    const int nameLength = readI32(b, at + 4);
    const int type = readI32(b, at + 8);
    r.extents = at + 12;
    std::int64_t elements = 1;
    for (int d = 0; d < r.dims; ++d) elements *= readI32(b, r.extents + 4 * d);
    r.nameAt = r.extents + 4 * r.dims;
    r.name.assign(reinterpret_cast<const char*>(b.data() + r.nameAt), nameLength);
    r.data = r.nameAt + nameLength;
    const std::size_t bytes = type == 0 ? elements * 4 : type == 1 ? elements * 2 : type == 8 ? elements / 32 * 34 : elements / 32 * 22;
    r.end = r.data + bytes;
    at = r.end;
    l.tensors.push_back(r);
  }
  return l;
}

const Layout::Record& tensorNamed(const Layout& l, const std::string& name) {
  for (const auto& r : l.tensors) {
    if (r.name == name) return r;
  }
  throw std::runtime_error("no tensor " + name);
}

Outcome<std::unique_ptr<ModelData>> parse(const Bytes& b) { return parseModel({b.data(), b.size()}); }

struct DamageCase {
  const char* name;
  std::function<void(Bytes&, const Layout&)> damage;
  EngineError::Code code;
  const char* message;  // a part of the expected message
};

TEST_F(ModelLoaderTest, DamagedFilesGiveErrorsThatSayWhatWasFoundAndExpected) {
  const Layout layout = layoutOf(*bytes_);
  ASSERT_GT(layout.tensors.size(), 10u);
  using C = EngineError::Code;
  const DamageCase cases[] = {
      {"empty file", [](Bytes& b, const Layout&) { b.clear(); }, C::invalidModel,
       "magic number: got 0 bytes, expected 4"},
      {"wrong magic", [](Bytes& b, const Layout&) { b[0] ^= 0xff; }, C::invalidModel, "magic number got 0x"},
      {"cut in the hyper-parameters", [](Bytes& b, const Layout&) { b.resize(30); }, C::invalidModel,
       "hyper-parameters: got 2 bytes, expected 4"},
      {"unknown vocabulary size", [](Bytes& b, const Layout&) { writeI32(b, 4, 50000); }, C::invalidModel,
       "vocabulary size: got 50000, expected 51864, 51865 or 51866"},
      {"zero audio context", [](Bytes& b, const Layout&) { writeI32(b, 8, 0); }, C::invalidModel,
       "audio context out of range: got 0"},
      {"negative text layers", [](Bytes& b, const Layout&) { writeI32(b, 36, -3); }, C::invalidModel,
       "text layers out of range: got -3"},
      {"odd mel bins", [](Bytes& b, const Layout&) { writeI32(b, 40, 81); }, C::invalidModel,
       "mel bins: got 81, expected 80 or 128"},
      {"filter rows disagree", [](Bytes& b, const Layout&) { writeI32(b, 48, 128); }, C::invalidModel,
       "mel filter rows: got 128, expected 80"},
      {"filter columns", [](Bytes& b, const Layout&) { writeI32(b, 52, 1 << 30); }, C::invalidModel,
       "mel filter columns: got 1073741824, expected 201"},
      {"cut in the filters", [](Bytes& b, const Layout&) { b.resize(1000); }, C::invalidModel,
       "mel filters: got 944 bytes, expected 64320"},
      {"huge word count", [](Bytes& b, const Layout& l) { writeI32(b, l.vocabulary, 0x7fffffff); }, C::invalidModel,
       "vocabulary word count: got 2147483647, expected 0 to 51865"},
      {"huge word length", [](Bytes& b, const Layout& l) { writeI32(b, l.vocabulary + 4, -1); }, C::invalidModel,
       "vocabulary word length: got 4294967295"},
      {"cut in the vocabulary", [](Bytes& b, const Layout& l) { b.resize(l.vocabulary + 5000); }, C::invalidModel,
       "while reading vocabulary word"},
      {"cut in a tensor header", [](Bytes& b, const Layout& l) { b.resize(l.firstTensor + 6); }, C::invalidModel,
       "tensor name length: got 2 bytes, expected 4"},
      {"too many dimensions", [](Bytes& b, const Layout& l) { writeI32(b, l.firstTensor, 7); }, C::invalidModel,
       "tensor dimension count: got 7, expected 1 to 3"},
      {"endless name", [](Bytes& b, const Layout& l) { writeI32(b, l.firstTensor + 4, 1 << 20); }, C::invalidModel,
       "tensor name length: got 1048576, expected 1 to 256"},
      {"unknown tensor type", [](Bytes& b, const Layout& l) { writeI32(b, l.firstTensor + 8, 99); },
       C::unsupportedModel, "tensor type 99 is not supported"},
      {"negative extent", [](Bytes& b, const Layout& l) { writeI32(b, l.tensors[0].extents, -5); }, C::invalidModel,
       "tensor extent: got -5, expected at least 1"},
      {"extents that overflow", [](Bytes& b, const Layout& l) {
         const auto& r = tensorNamed(l, "decoder.token_embedding.weight");
         writeI32(b, r.extents, 0x7fffffe0);
         writeI32(b, r.extents + 4, 0x7fffffff);
       }, C::invalidModel, "too large"},
      {"extents whose product overflows only at the third", [](Bytes& b, const Layout& l) {
         // Found by the fuzzer: 2^20 * 2^20 passes a bound of 2^40, and times 2^30 wraps around.
         const auto& r = tensorNamed(l, "encoder.conv1.weight");
         writeI32(b, r.extents, 1 << 20);
         writeI32(b, r.extents + 4, 1 << 20);
         writeI32(b, r.extents + 8, 1 << 30);
       }, C::invalidModel, "too large"},
      {"cut in the last tensor's data", [](Bytes& b, const Layout&) { b.pop_back(); }, C::invalidModel,
       "bytes, expected"},
      {"trailing bytes", [](Bytes& b, const Layout&) { b.insert(b.end(), {1, 0, 0, 0, 9}); }, C::invalidModel,
       "tensor name length: got 1 bytes, expected 4"},
      {"transposed matrix", [](Bytes& b, const Layout& l) {
         const auto& r = tensorNamed(l, "encoder.blocks.0.mlp.0.weight");
         const std::int32_t ne0 = readI32(b, r.extents), ne1 = readI32(b, r.extents + 4);
         // Same byte count, other shape: 64 x 256 read as 256 x 64 would be a silent misread.
         writeI32(b, r.extents, ne1);
         writeI32(b, r.extents + 4, ne0);
       }, C::invalidModel, "wrong shape for tensor encoder.blocks.0.mlp.0.weight: got [256, 64, 1], expected [64, 256, 1]"},
      {"renamed tensor", [](Bytes& b, const Layout& l) { b[tensorNamed(l, "decoder.ln.weight").nameAt] = 'x'; },
       C::invalidModel, "lacks tensor decoder.ln.weight"},
      {"duplicated tensor", [](Bytes& b, const Layout& l) {
         const auto& r = tensorNamed(l, "decoder.blocks.0.attn.value.weight");
         std::memcpy(b.data() + r.nameAt + 22, "query", 5);
       }, C::invalidModel, "tensor decoder.blocks.0.attn.query.weight appears twice"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = *bytes_;
    c.damage(damaged, layout);
    auto result = parse(damaged);
    ASSERT_FALSE(result) << "accepted";
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_NE(result.error().message.find(c.message), std::string::npos) << result.error().message;
  }
}

TEST_F(ModelLoaderTest, EveryTruncationIsRefused) {
  // Cut points in every part of the file, including each tensor header and the middle of each tensor's data.
  const Layout layout = layoutOf(*bytes_);
  std::vector<std::size_t> cuts = {1, 4, 47, 48, 55, 56, layout.vocabulary, layout.vocabulary + 3, layout.firstTensor};
  for (const auto& r : layout.tensors) {
    cuts.insert(cuts.end(), {r.header + 1, r.extents + 2, r.nameAt + 1, r.data, (r.data + r.end) / 2, r.end - 1});
  }
  for (std::size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Bytes shortened(bytes_->begin(), bytes_->begin() + static_cast<std::ptrdiff_t>(cut));
    auto result = parse(shortened);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, EngineError::Code::invalidModel);
  }
}

TEST_F(ModelLoaderTest, LoadsEveryLayoutAndVocabulary) {
  struct Case {
    std::vector<std::string> options;
    Vocabulary vocabulary;
    int languages;
    int melBins;
  };
  const Case cases[] = {
      {{"--vocab", "en", "--wtype", "f32"}, Vocabulary::englishOnly, 0, 80},
      {{"--vocab", "multi", "--wtype", "f16", "--vocab-layout", "full"}, Vocabulary::multilingual, 99, 80},
      {{"--vocab", "v3", "--wtype", "q5_0"}, Vocabulary::multilingualV3, 100, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[1] + " " + c.options[3]);
    const auto path = *dir_ / "layout.bin";
    ASSERT_TRUE(testing::makeModel(path, c.options));
    auto model = Model::load(path);
    ASSERT_TRUE(model) << model.error().message;
    const ModelInfo& info = (*model)->info();
    EXPECT_EQ(info.vocabulary, c.vocabulary);
    EXPECT_EQ(info.languageCount, c.languages);
    EXPECT_EQ(info.melBins, c.melBins);
    EXPECT_EQ(info.fileSize, std::filesystem::file_size(path));
    // Raw token bytes: token 220 is the lone space in every layout.
    EXPECT_EQ((*model)->data().tokenizer.textOf(220), " ");
  }
}

// The fuzzer's seeds are worth something only when they load: a mutation of a refused seed mostly exercises the
// first check that refuses it.
TEST_F(ModelLoaderTest, EveryFuzzSeedLoads) {
  const auto seeds = *dir_ / "seeds";
  std::string output;
  ASSERT_EQ(quendrix::testing::runCommand({"sh", FUZZ_SEED_SCRIPT, seeds.string()}, &output), 0) << output;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    ++count;
    auto model = Model::load(entry.path());
    EXPECT_TRUE(model) << entry.path().filename() << ": " << model.error().message;
  }
  EXPECT_EQ(count, 5);
}

TEST_F(ModelLoaderTest, UnreadablePathsAreReportedAsSuch) {
  for (const auto& path : {*dir_ / "missing.bin", dir_->path()}) {
    auto model = Model::load(path);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().code, EngineError::Code::fileUnreadable) << model.error().message;
  }
}

}  // namespace
}  // namespace quendrix::whisper

#include "Platform/ModelDownload/ModelHubFile.h"

#include <array>
#include <cstddef>

namespace quendrix {
namespace {

struct Pin {
  std::string_view fileName;
  std::string_view sha256;
};

// Digests as the hub lists them (the Git LFS object of each file); the sizes
// listed with them are the catalogue's downloadSizeBytes, kept there so that
// the size users are shown is the size that is checked. In WhisperModel
// declaration order.
constexpr std::array<Pin, 8> kPins{{
    {"ggml-tiny.bin", "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21"},
    {"ggml-tiny.en.bin", "921e4cf8686fdd993dcd081a5da5b6c365bfde1162e72b08d75ac75289920b1f"},
    {"ggml-base.bin", "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe"},
    {"ggml-base.en.bin", "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002"},
    {"ggml-small.bin", "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"},
    {"ggml-medium.bin", "6c14d5adee5f86394037b4e4e8b59f1673b6cee10e3cf0b11bbdbee79c156208"},
    {"ggml-large-v3-turbo-q5_0.bin", "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2"},
    {"ggml-large-v3-turbo-q8_0.bin", "317eb69c11673c9de1e1f0d459b253999804ec71ac4c23c17ecf5fbe24e259a1"},
}};

}  // namespace

ModelHubFile modelHubFile(WhisperModel model) {
  const Pin& pin = kPins[static_cast<std::size_t>(model)];
  return {std::string(pin.fileName), std::string(pin.sha256), downloadSizeBytes(model)};
}

}  // namespace quendrix

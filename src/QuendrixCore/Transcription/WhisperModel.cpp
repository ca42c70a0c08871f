#include "QuendrixCore/Transcription/WhisperModel.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace quendrix {
namespace {

struct ModelInfo {
  WhisperModel model;
  std::string_view raw;
  std::string_view display;
  std::string_view variant;
  std::int64_t downloadBytes;
  bool englishOnly;
};

// "·" is U+00B7 with a space on each side. The sizes are those of the files
// the download fetches (Platform/ModelDownload/ModelHubFile pins their
// digests); the download refuses a file of any other size.
constexpr std::array<ModelInfo, 8> kModels{{
    {WhisperModel::tiny, "tiny", "Tiny", "openai_whisper-tiny", 77'691'713, false},
    {WhisperModel::tinyEn, "tiny.en", "Tiny \u00B7 English", "openai_whisper-tiny.en", 77'704'715, true},
    {WhisperModel::base, "base", "Base", "openai_whisper-base", 147'951'465, false},
    {WhisperModel::baseEn, "base.en", "Base \u00B7 English", "openai_whisper-base.en", 147'964'211, true},
    {WhisperModel::small, "small", "Small", "openai_whisper-small", 487'601'967, false},
    {WhisperModel::medium, "medium", "Medium", "openai_whisper-medium", 1'533'763'059, false},
    {WhisperModel::largeV3Pruned626MB, "large-v3-pruned-626mb", "Large v3",
     "openai_whisper-large-v3-v20240930_626MB", 574'041'195, false},
    {WhisperModel::largeV3Turbo, "large-v3-turbo", "Large v3 Turbo \u00B7 alternative", "openai_whisper-large-v3-turbo",
     874'188'075, false},
}};

constexpr std::array<WhisperModel, 8> kAll{WhisperModel::tiny,  WhisperModel::tinyEn, WhisperModel::base,
                                           WhisperModel::baseEn, WhisperModel::small, WhisperModel::medium,
                                           WhisperModel::largeV3Pruned626MB, WhisperModel::largeV3Turbo};

const ModelInfo& info(WhisperModel model) { return kModels[static_cast<std::size_t>(model)]; }

}  // namespace

std::span<const WhisperModel> allWhisperModels() { return kAll; }
std::string_view rawValue(WhisperModel model) { return info(model).raw; }
std::string_view displayName(WhisperModel model) { return info(model).display; }
std::string_view engineVariant(WhisperModel model) { return info(model).variant; }
std::int64_t downloadSizeBytes(WhisperModel model) { return info(model).downloadBytes; }
int approximateDownloadSizeMB(WhisperModel model) {
  return static_cast<int>((info(model).downloadBytes + 500'000) / 1'000'000);
}
bool isEnglishOnly(WhisperModel model) { return info(model).englishOnly; }

std::optional<WhisperModel> whisperModelFromRawValue(std::string_view raw) {
  for (const auto& m : kModels) {
    if (m.raw == raw) return m.model;
  }
  return std::nullopt;
}

const ModelCatalog& ModelCatalog::defaultCatalog() {
  static const ModelCatalog catalog{{WhisperModel::tiny, WhisperModel::base, WhisperModel::tinyEn,
                                     WhisperModel::baseEn, WhisperModel::largeV3Pruned626MB,
                                     WhisperModel::largeV3Turbo, WhisperModel::small, WhisperModel::medium}};
  return catalog;
}

std::vector<WhisperModel> ModelCatalog::availableModels(std::string_view languageCode) const {
  std::string code(languageCode);
  std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<WhisperModel> result = models;
  if (code.rfind("en", 0) == 0) {
    std::stable_partition(result.begin(), result.end(), [](WhisperModel m) { return isEnglishOnly(m); });
  } else {
    std::erase_if(result, [](WhisperModel m) { return isEnglishOnly(m); });
  }
  return result;
}

WhisperModel ModelCatalog::recommendedDefault(std::string_view) { return WhisperModel::largeV3Pruned626MB; }

}  // namespace quendrix

#pragma once
// The Whisper models the user can choose, and the catalogue that decides
// which are offered for a locale.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quendrix {

enum class WhisperModel {
  tiny,
  tinyEn,
  base,
  baseEn,
  small,
  medium,
  largeV3Pruned626MB,
  largeV3Turbo,
};

// Every model, in declaration order.
std::span<const WhisperModel> allWhisperModels();

// The identifier stored in profiles ("tiny", "tiny.en", ...).
std::string_view rawValue(WhisperModel model);
// Exactly the eight identifiers, case-sensitive; anything else gives none.
std::optional<WhisperModel> whisperModelFromRawValue(std::string_view raw);
std::string_view displayName(WhisperModel model);
// The model's folder name in the models folder.
std::string_view engineVariant(WhisperModel model);
// The exact size in bytes of the one file a download of the model fetches
// (the size the download checks the file against).
std::int64_t downloadSizeBytes(WhisperModel model);
// downloadSizeBytes in megabytes of 10^6 bytes, rounded to the nearest: the
// size users are shown before they download a model.
int approximateDownloadSizeMB(WhisperModel model);
bool isEnglishOnly(WhisperModel model);

struct ModelCatalog {
  std::vector<WhisperModel> models;

  // The catalogue the application uses.
  static const ModelCatalog& defaultCatalog();

  // `languageCode` is the locale's language code ("en", "de"), empty when the
  // locale has none. English locales get the English-only models first;
  // others do not get them at all.
  std::vector<WhisperModel> availableModels(std::string_view languageCode) const;
  static WhisperModel recommendedDefault(std::string_view languageCode);
};

}  // namespace quendrix

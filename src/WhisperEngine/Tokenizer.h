#pragma once
// The vocabulary of a model: token bytes, the special tokens of the three vocabulary layouts, language codes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "WhisperEngine/WhisperEngine.h"

namespace quendrix::whisper {

// Token ids that depend on the vocabulary layout. Timestamps run from timestampBegin (0.00 s) in steps of 20 ms
// to the last id of the vocabulary.
struct SpecialTokens {
  int endOfText = 0;
  int startOfTranscript = 0;
  int firstLanguage = 0;
  int languageCount = 0;
  int translate = 0;
  int transcribe = 0;
  int startOfLm = 0;
  int startOfPrevious = 0;
  int noSpeech = 0;
  int noTimestamps = 0;
  int timestampBegin = 0;
  int vocabularySize = 0;

  bool isTimestamp(int token) const { return token >= timestampBegin && token < vocabularySize; }
  bool isText(int token) const { return token >= 0 && token < endOfText; }
};

// Layout for a vocabulary size of 51864 (English-only), 51865 (multilingual) or 51866 (large-v3, 100 languages).
std::optional<SpecialTokens> specialTokensFor(int vocabularySize, Vocabulary* kind = nullptr);

// Language codes in token order; the first `count` apply to a model.
std::string_view languageCode(int index);
int languageIndex(std::string_view code);  // -1 when unknown
constexpr int kKnownLanguageCount = 100;

// The raw bytes of a token spelled in byte-level BPE form; nullopt when it is not such a spelling.
std::optional<std::string> fromByteLevelText(std::string_view token);

class Tokenizer {
 public:
  Tokenizer() = default;
  Tokenizer(std::vector<std::string> tokenBytes, SpecialTokens specials);

  const SpecialTokens& specials() const { return specials_; }
  // The bytes of the text tokens in order, special and timestamp tokens left out.
  std::string decode(const std::vector<int>& tokens) const;
  // One token's bytes; empty for a special token or an id outside the vocabulary.
  std::string_view textOf(int token) const;
  // Printable name of any token, for diagnostics: text bytes, or "<|en|>", "<|0.42|>", "<|endoftext|>".
  std::string describe(int token) const;
  // Id of a token whose bytes are exactly `text`, if the vocabulary has one.
  std::optional<int> find(std::string_view text) const;
  // Tokens that are never speech (brackets, quotes used as markup, music signs, a lone dash or apostrophe),
  // whole or after a space; models trained on subtitles use them to caption noises. Ascending ids.
  const std::vector<int>& nonSpeechTokens() const { return nonSpeech_; }

 private:
  std::vector<std::string> tokens_;
  SpecialTokens specials_;
  std::vector<int> nonSpeech_;
};

}  // namespace quendrix::whisper

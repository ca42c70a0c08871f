#include "WhisperEngine/Tokenizer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

namespace quendrix::whisper {

namespace {

// Whisper's language tokens, in id order. The 100th ("yue") exists only in the large-v3 vocabulary.
constexpr std::array<std::string_view, kKnownLanguageCount> kLanguages = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

}  // namespace

std::optional<SpecialTokens> specialTokensFor(int vocabularySize, Vocabulary* kind) {
  SpecialTokens s;
  Vocabulary vocabulary;
  switch (vocabularySize) {
    case 51864: vocabulary = Vocabulary::englishOnly; s.languageCount = 99; break;
    case 51865: vocabulary = Vocabulary::multilingual; s.languageCount = 99; break;
    case 51866: vocabulary = Vocabulary::multilingualV3; s.languageCount = 100; break;
    default: return std::nullopt;
  }
  // The English-only vocabulary has one ordinary token fewer, so every special id sits one lower; its language
  // slots exist but are never used.
  s.endOfText = vocabulary == Vocabulary::englishOnly ? 50256 : 50257;
  s.startOfTranscript = s.endOfText + 1;
  s.firstLanguage = s.startOfTranscript + 1;
  s.translate = s.firstLanguage + s.languageCount;
  s.transcribe = s.translate + 1;
  s.startOfLm = s.transcribe + 1;
  s.startOfPrevious = s.startOfLm + 1;
  s.noSpeech = s.startOfPrevious + 1;
  s.noTimestamps = s.noSpeech + 1;
  s.timestampBegin = s.noTimestamps + 1;
  s.vocabularySize = vocabularySize;
  if (kind) *kind = vocabulary;
  return s;
}

std::string_view languageCode(int index) {
  if (index < 0 || index >= kKnownLanguageCount) return {};
  return kLanguages[static_cast<std::size_t>(index)];
}

int languageIndex(std::string_view code) {
  for (int i = 0; i < kKnownLanguageCount; ++i) {
    if (kLanguages[static_cast<std::size_t>(i)] == code) return i;
  }
  return -1;
}

std::optional<std::string> fromByteLevelText(std::string_view token) {
  // Byte-level BPE spells every byte as a printable code point: the printable Latin-1 bytes stand for themselves,
  // the other 68 bytes take the code points from 256 up, in byte order.
  static const std::array<int, 324> kByteOfCodePoint = [] {
    std::array<int, 324> table{};
    table.fill(-1);
    int next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 0x21 && b <= 0x7e) || (b >= 0xa1 && b <= 0xac) || (b >= 0xae && b <= 0xff);
      table[static_cast<std::size_t>(printable ? b : next++)] = b;
    }
    return table;
  }();
  std::string bytes;
  for (std::size_t i = 0; i < token.size();) {
    const auto c = static_cast<unsigned char>(token[i]);
    int codePoint;
    if (c < 0x80) {
      codePoint = c;
      i += 1;
    } else if ((c & 0xe0) == 0xc0 && i + 1 < token.size()) {
      codePoint = ((c & 0x1f) << 6) | (static_cast<unsigned char>(token[i + 1]) & 0x3f);
      i += 2;
    } else {
      return std::nullopt;
    }
    if (codePoint >= static_cast<int>(kByteOfCodePoint.size()) || kByteOfCodePoint[codePoint] < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(kByteOfCodePoint[static_cast<std::size_t>(codePoint)]));
  }
  return bytes;
}

Tokenizer::Tokenizer(std::vector<std::string> tokenBytes, SpecialTokens specials)
    : tokens_(std::move(tokenBytes)), specials_(specials) {
  // Model files normally store each token's raw bytes. Some converters keep the byte-level spelling instead
  // (the space token 220 then reads "\u0120"); turn such a vocabulary back into bytes once, here.
  constexpr int kSpaceToken = 220;
  if (tokens_.size() > kSpaceToken && tokens_[kSpaceToken] == "\xc4\xa0") {
    for (std::string& token : tokens_) {
      if (auto bytes = fromByteLevelText(token)) token = std::move(*bytes);
    }
  }

  static const std::set<std::string, std::less<>> kNonSpeech = [] {
    std::set<std::string, std::less<>> set;
    const std::string single = "\"#()*+/:;<=>@[\\]^_`{|}~";
    std::vector<std::string> symbols;
    for (char c : single) symbols.emplace_back(1, c);
    for (const char* s : {"\xe3\x80\x8c", "\xe3\x80\x8d", "\xe3\x80\x8e", "\xe3\x80\x8f",  // 「」『』
                          "<<", ">>", "<<<", ">>>", "--", "---", "-(", "-[", "('", "(\"", "((", "))", "(((", ")))",
                          "[[", "]]", "{{", "}}", "\xe2\x99\xaa\xe2\x99\xaa", "\xe2\x99\xaa\xe2\x99\xaa\xe2\x99\xaa",
                          "\xe2\x99\xa9", "\xe2\x99\xaa", "\xe2\x99\xab", "\xe2\x99\xac", "\xe2\x99\xad",
                          "\xe2\x99\xae", "\xe2\x99\xaf"}) {  // music signs
      symbols.emplace_back(s);
    }
    for (const std::string& symbol : symbols) {
      set.insert(symbol);
      set.insert(" " + symbol);
    }
    set.insert(" -");
    set.insert(" '");
    return set;
  }();
  const int limit = std::min<int>(static_cast<int>(tokens_.size()), specials_.endOfText);
  for (int i = 0; i < limit; ++i) {
    if (kNonSpeech.count(tokens_[static_cast<std::size_t>(i)])) nonSpeech_.push_back(i);
  }
}

std::string_view Tokenizer::textOf(int token) const {
  if (!specials_.isText(token) || token >= static_cast<int>(tokens_.size())) return {};
  return tokens_[static_cast<std::size_t>(token)];
}

std::string Tokenizer::decode(const std::vector<int>& tokens) const {
  std::string text;
  for (int token : tokens) text += textOf(token);
  return text;
}

std::string Tokenizer::describe(int token) const {
  const SpecialTokens& s = specials_;
  char buffer[32];
  if (s.isText(token)) return std::string(textOf(token));
  if (s.isTimestamp(token)) {
    std::snprintf(buffer, sizeof buffer, "<|%.2f|>", (token - s.timestampBegin) * 0.02);
    return buffer;
  }
  if (token >= s.firstLanguage && token < s.firstLanguage + s.languageCount) {
    return "<|" + std::string(languageCode(token - s.firstLanguage)) + "|>";
  }
  if (token == s.endOfText) return "<|endoftext|>";
  if (token == s.startOfTranscript) return "<|startoftranscript|>";
  if (token == s.translate) return "<|translate|>";
  if (token == s.transcribe) return "<|transcribe|>";
  if (token == s.startOfLm) return "<|startoflm|>";
  if (token == s.startOfPrevious) return "<|startofprev|>";
  if (token == s.noSpeech) return "<|nospeech|>";
  if (token == s.noTimestamps) return "<|notimestamps|>";
  std::snprintf(buffer, sizeof buffer, "<|%d|>", token);
  return buffer;
}

std::optional<int> Tokenizer::find(std::string_view text) const {
  const int limit = std::min<int>(static_cast<int>(tokens_.size()), specials_.endOfText);
  for (int i = 0; i < limit; ++i) {
    if (tokens_[static_cast<std::size_t>(i)] == text) return i;
  }
  return std::nullopt;
}

}  // namespace quendrix::whisper

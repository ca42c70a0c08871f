#include "QuendrixCore/Typing/TypingText.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "QuendrixCore/Support/Unicode.h"

namespace quendrix::typing {
namespace {

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
  if (a == b) return true;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return false;
  const auto ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
  const auto ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
  const icu::UnicodeString na = nfd->normalize(ua, status);
  const icu::UnicodeString nb = nfd->normalize(ub, status);
  return U_SUCCESS(status) && na == nb;
}

}  // namespace

std::size_t commonPrefixCharacters(std::string_view a, std::string_view b) {
  const auto ba = text::graphemeBoundaries(a);
  const auto bb = text::graphemeBoundaries(b);
  std::size_t k = 0;
  while (k + 1 < ba.size() && k + 1 < bb.size()) {
    const std::string_view ca = a.substr(ba[k], ba[k + 1] - ba[k]);
    const std::string_view cb = b.substr(bb[k], bb[k + 1] - bb[k]);
    if (!canonicallyEquivalent(ca, cb)) break;
    ++k;
  }
  return k;
}

std::string withoutControlCharacters(std::string_view text) {
  std::u32string kept;
  for (char32_t c : text::toCodePoints(text)) {
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (!control || c == U'\n' || c == U'\t') kept.push_back(c);
  }
  return text::fromCodePoints(kept);
}

}  // namespace quendrix::typing

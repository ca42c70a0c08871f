#include "QuendrixCore/Rephrase/SSEParser.h"

#include <string_view>

#include "QuendrixCore/Support/Unicode.h"

namespace quendrix {
namespace {

// Unicode space separators (general category Zs) and the horizontal tab; line
// breaks are not trimmed here.
bool isSpaceOrTab(char32_t c) {
  return c == U'\t' || c == U' ' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the code point that starts or ends at a position of valid UTF-8
// (the frame text was sanitised first).
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

char32_t decodeAt(std::string_view s, std::size_t i, std::size_t length) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (length) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

std::string_view trimSpacesAndTabs(std::string_view s) {
  while (!s.empty()) {
    std::size_t length = sequenceLength(static_cast<unsigned char>(s.front()));
    if (length > s.size() || !isSpaceOrTab(decodeAt(s, 0, length))) break;
    s.remove_prefix(length);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!isSpaceOrTab(decodeAt(s, start, s.size() - start))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace

std::vector<std::string> SSEParser::feed(std::uint8_t byte) {
  if (overflowed_) return {};
  buffer_.push_back(static_cast<char>(byte));
  // Complete frames are cut off as soon as their last byte arrives, so a
  // terminator can only end at the byte just appended: look at the tail only.
  const std::size_t n = buffer_.size();
  const bool endsFrame =
      byte == '\n' && ((n >= 2 && buffer_[n - 2] == '\n') || (n >= 4 && buffer_.compare(n - 4, 4, "\r\n\r\n") == 0));
  if (!endsFrame) {
    if (n > maximumFrameBytes_) {
      overflowed_ = true;
      buffer_.clear();
      buffer_.shrink_to_fit();
    }
    return {};
  }
  std::string frame = text::sanitizedUtf8(buffer_);
  buffer_.clear();
  return payloadsOf(frame);
}

std::vector<std::string> SSEParser::payloadsOf(const std::string& frame) {
  std::vector<std::string> payloads;
  std::string_view rest = frame;
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    // A CR that ends a line is part of a CR LF line end, not of the line, so
    // frames with CR LF line ends give the same payloads as bare LF ones.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimSpacesAndTabs(line);
    constexpr std::string_view kData = "data:";
    if (line.substr(0, kData.size()) != kData) continue;
    payloads.emplace_back(trimSpacesAndTabs(line.substr(kData.size())));
  }
  return payloads;
}

}  // namespace quendrix

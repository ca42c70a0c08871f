#include "QuendrixCore/Typing/DictationAXLog.h"

#include "QuendrixCore/Support/Unicode.h"

namespace quendrix {

std::string DictationAXLog::q(std::string_view text, std::size_t max) {
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') escaped += "\\n";
    else if (c == '\r') escaped += "\\r";
    else escaped.push_back(c);
  }
  const std::size_t characters = text::graphemeCount(text);
  const std::size_t units = text::utf16Length(text);
  const auto boundaries = text::graphemeBoundaries(escaped);
  const bool cut = boundaries.size() - 1 > max;

  std::string out = "\"";
  if (cut) {
    out.append(escaped, 0, boundaries[max]);
    out += "\u2026\"";
  } else {
    out += escaped;
    out += "\"";
  }
  out += "(" + std::to_string(characters) + "c/" + std::to_string(units) + (cut ? "u16,trunc)" : "u16)");
  return out;
}

}  // namespace quendrix

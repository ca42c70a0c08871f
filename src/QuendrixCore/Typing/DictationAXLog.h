#pragma once
// The switchable writer of text-injection traces, and the quoting function
// that trace messages use to show a piece of text with its length.

#include <cstddef>
#include <string>
#include <string_view>

#include "QuendrixCore/Support/DiagnosticLogFile.h"

namespace quendrix {

inline constexpr char kAXLogSeparator[] = " [AX] ";

class DictationAXLog : public SwitchableDiagnosticLog<kAXLogSeparator> {
 public:
  // "\"text\"(Nc/Uu16)", the text with line feeds and carriage returns shown
  // as \n and \r, cut to `max` characters (grapheme clusters) with an
  // ellipsis and ",trunc" when longer. N and U count the text before escaping.
  static std::string q(std::string_view text, std::size_t max);
};

}  // namespace quendrix

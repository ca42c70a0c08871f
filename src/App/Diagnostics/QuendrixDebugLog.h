#pragma once
// The switchable writer of dictation traces (coordinator, engine adapter,
// popover), into the same file as the text-injection traces.

#include "QuendrixCore/Support/DiagnosticLogFile.h"

namespace quendrix {

inline constexpr char kDebugLogSeparator[] = " ";

class QuendrixDebugLog : public SwitchableDiagnosticLog<kDebugLogSeparator> {};

}  // namespace quendrix

#pragma once
// The switchable writer of text-injection traces. Off until the user turns on
// dictation diagnostics; while off, a write costs one atomic load and the
// message producer is never called.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "QuendrixCore/Support/DiagnosticLogFile.h"

namespace quendrix {

class DictationAXLog {
 public:
  DictationAXLog() = delete;

  static bool isEnabled() { return enabled().load(std::memory_order_relaxed); }
  static void setEnabled(bool on) { enabled().store(on, std::memory_order_relaxed); }

  // `producer` is a callable returning the message (std::string); it runs only
  // while the switch is on. Synchronous; never fails towards the caller.
  template <class Producer>
  static void write(Producer&& producer) {
    if (!isEnabled()) return;
    appendDiagnosticLine(" [AX] ", std::string(producer()));
  }

  static std::optional<std::filesystem::path> logFileURL() { return diagnosticLogPath(); }

  // "\"text\"(Nc/Uu16)", the text with line feeds and carriage returns shown
  // as \n and \r, cut to `max` characters (grapheme clusters) with an
  // ellipsis and ",trunc" when longer. N and U count the text before escaping.
  static std::string q(std::string_view text, std::size_t max);

 private:
  static std::atomic<bool>& enabled() {
    static std::atomic<bool> flag{false};
    return flag;
  }
};

}  // namespace quendrix

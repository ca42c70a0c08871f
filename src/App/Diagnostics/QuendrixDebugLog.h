#pragma once
// The switchable writer of dictation traces (coordinator, engine adapter,
// popover), into the same file as the text-injection traces.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "QuendrixCore/Support/DiagnosticLogFile.h"

namespace quendrix {

class QuendrixDebugLog {
 public:
  QuendrixDebugLog() = delete;

  static bool isEnabled() { return enabled().load(std::memory_order_relaxed); }
  static void setEnabled(bool on) { enabled().store(on, std::memory_order_relaxed); }

  // `producer` returns the message; it runs only while the switch is on.
  template <class Producer>
  static void write(Producer&& producer) {
    if (!isEnabled()) return;
    appendDiagnosticLine(" ", std::string(producer()));
  }

  static std::optional<std::filesystem::path> logFileURL() { return diagnosticLogPath(); }

 private:
  static std::atomic<bool>& enabled() {
    static std::atomic<bool> flag{false};
    return flag;
  }
};

}  // namespace quendrix

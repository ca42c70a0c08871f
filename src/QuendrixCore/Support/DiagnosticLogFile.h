#pragma once
// The one debug log file shared by the two diagnostic writers (the
// dictation traces and the text-injection traces). One process-wide lock
// serialises every append, so lines of the two writers never interleave.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quendrix {

// <data folder>/quendrix-debug.log. Resolved once per process; resolving it
// creates the data folder (mode 0700). None when there is no data folder.
std::optional<std::filesystem::path> diagnosticLogPath();

// Appends "<local time yyyy-MM-dd HH:mm:ss.SSS><separator><message>\n".
// A new file is created with mode 0600; an existing one is opened for
// appending without following a symbolic link. Every failure is swallowed and
// the line is lost. The time is read before the lock is taken.
void appendDiagnosticLine(std::string_view separator, std::string_view message);

// For tests: resolve the path again on next use.
void resetDiagnosticLogPathForTesting();

// A switchable writer of one kind of trace line into the log file, off until
// the user turns on dictation diagnostics. Each instantiation (one per
// separator) has a switch of its own; while it is off a write costs one
// atomic load and the message producer is never called.
template <const char* Separator>
class SwitchableDiagnosticLog {
 public:
  SwitchableDiagnosticLog() = delete;

  static bool isEnabled() { return enabled().load(std::memory_order_relaxed); }
  static void setEnabled(bool on) { enabled().store(on, std::memory_order_relaxed); }

  // `producer` is a callable returning the message; it runs only while the
  // switch is on. Synchronous; never fails towards the caller.
  template <class Producer>
  static void write(Producer&& producer) {
    if (!isEnabled()) return;
    appendDiagnosticLine(Separator, std::string(producer()));
  }

  static std::optional<std::filesystem::path> logFileURL() { return diagnosticLogPath(); }

 private:
  static std::atomic<bool>& enabled() {
    static std::atomic<bool> flag{false};
    return flag;
  }
};

}  // namespace quendrix

#pragma once
// The one debug log file shared by the two diagnostic writers (the
// dictation traces and the text-injection traces). One process-wide lock
// serialises every append, so lines of the two writers never interleave.

#include <filesystem>
#include <optional>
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

}  // namespace quendrix

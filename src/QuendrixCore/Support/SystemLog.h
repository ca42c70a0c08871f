#pragma once
// The system log (syslog, collected by journald, and standard error). Lines
// are written literally: a per-cent sign in a transcript is never read as a
// format directive.

#include <functional>
#include <string_view>

namespace quendrix {

void writeSystemLog(std::string_view line);

// For tests: also hands every line to `observer` (none removes it). Set it
// before the code under test runs and clear it after; it is not locked.
void setSystemLogObserverForTesting(std::function<void(std::string_view)> observer);

}  // namespace quendrix

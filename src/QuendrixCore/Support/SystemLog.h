#pragma once
// The system log (syslog, collected by journald). Lines are written literally:
// a per-cent sign in a transcript is never read as a format directive.

#include <string_view>

namespace quendrix {

void writeSystemLog(std::string_view line);

}  // namespace quendrix

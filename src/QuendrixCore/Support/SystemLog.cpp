#include "QuendrixCore/Support/SystemLog.h"

#include <syslog.h>

#include <mutex>
#include <string>

namespace quendrix {

namespace {
std::function<void(std::string_view)>& observer() {
  static std::function<void(std::string_view)> current;
  return current;
}
}  // namespace

void setSystemLogObserverForTesting(std::function<void(std::string_view)> next) { observer() = std::move(next); }

void writeSystemLog(std::string_view line) {
  if (observer()) observer()(line);
  static std::once_flag opened;
  // Also on standard error: the session's journal keeps it, and where no
  // syslog daemon runs (or Quendrix was started from a terminal) it is the
  // only place the lines reach.
  std::call_once(opened, [] { ::openlog("quendrix", LOG_PID | LOG_PERROR, LOG_USER); });
  const std::string copy(line);
  ::syslog(LOG_INFO, "%s", copy.c_str());
}

}  // namespace quendrix

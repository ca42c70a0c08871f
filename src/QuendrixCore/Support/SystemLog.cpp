#include "QuendrixCore/Support/SystemLog.h"

#include <syslog.h>

#include <mutex>
#include <string>

namespace quendrix {

void writeSystemLog(std::string_view line) {
  static std::once_flag opened;
  std::call_once(opened, [] { ::openlog("quendrix", LOG_PID, LOG_USER); });
  const std::string copy(line);
  ::syslog(LOG_INFO, "%s", copy.c_str());
}

}  // namespace quendrix

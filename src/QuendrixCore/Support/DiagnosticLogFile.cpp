#include "QuendrixCore/Support/DiagnosticLogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "QuendrixCore/Support/AppPaths.h"
#include "QuendrixCore/Support/AtomicFile.h"

namespace quendrix {
namespace {

std::mutex& logLock() {
  static std::mutex mutex;
  return mutex;
}

std::mutex pathMutex;
bool pathResolved = false;                  // guarded by pathMutex
std::optional<std::filesystem::path> path;  // guarded by pathMutex

std::string timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char buffer[80];  // room for any int the compiler can imagine
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
  return buffer;
}

}  // namespace

std::optional<std::filesystem::path> diagnosticLogPath() {
  std::lock_guard lock(pathMutex);
  if (!pathResolved) {
    pathResolved = true;
    path.reset();
    if (auto folder = dataDirectory()) {
      createPrivateDirectories(*folder);  // a failure shows up as failed writes
      path = *folder / "quendrix-debug.log";
    }
  }
  return path;
}

void resetDiagnosticLogPathForTesting() {
  std::lock_guard lock(pathMutex);
  pathResolved = false;
}

void appendDiagnosticLine(std::string_view separator, std::string_view message) {
  std::string line = timestamp();
  line.append(separator);
  line.append(message);
  line.push_back('\n');
  const auto target = diagnosticLogPath();
  if (!target) return;

  std::lock_guard lock(logLock());
  struct stat st {};
  if (::lstat(target->c_str(), &st) == 0) {
    // O_NONBLOCK: a named pipe with no reader fails at once instead of
    // blocking the caller (often the main thread) forever. Only a regular
    // file takes the line.
    int fd = ::open(target->c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      ::close(fd);
      return;
    }
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    // A full disk (or a size limit) takes part of the line: cut the piece off
    // again, so the file holds whole lines and the next one starts a line.
    if (left > 0) ::ftruncate(fd, opened.st_size);
    ::close(fd);
    return;
  }
  (void)writeFileAtomically(*target, line, 0600);
}

}  // namespace quendrix

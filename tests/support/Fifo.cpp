#include "Fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>

namespace quendrix::testing {

void makeFifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
}

bool returnsWithoutBlocking(const std::filesystem::path& fifo, const std::function<void()>& work) {
  auto done = std::async(std::launch::async, work);
  // Long enough for work that does not block to end on a busy machine; work
  // that blocks is freed below.
  if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
    done.get();
    return true;
  }
  // The reader is waiting in open() or read(): a writer that comes and goes
  // gives it the end of the file.
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  done.get();
  return false;
}

}  // namespace quendrix::testing

#pragma once
// A full disk, as the program sees one, without a file system to fill: while
// it lives, no file of this process may grow past `bytes` (RLIMIT_FSIZE), so a
// write that would is cut short at the limit and the next fails with EFBIG,
// the way a write fails at ENOSPC. SIGXFSZ, which would end the process, is
// ignored meanwhile. Both are put back at the end.

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>

namespace quendrix::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::size_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &savedAction_);
    rlimit limited = saved_;
    limited.rlim_cur = static_cast<rlim_t>(bytes);
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &savedAction_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  struct sigaction savedAction_ {};
};

}  // namespace quendrix::testing

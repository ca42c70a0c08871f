#include "Platform/X11Hotkeys/KeyRepeatKeeper.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "Platform/X11Hotkeys/KeyRepeatControl.h"

// Xlib last: it defines Status, Bool, None.
#include <X11/Xlib.h>

extern char** environ;

namespace quendrix {

namespace {
constexpr int kWatchedPipe = 3;
// How long a keeper that found no record may take to end before we stop
// waiting for it.
constexpr auto kEndWait = std::chrono::seconds(1);
}  // namespace

std::unique_ptr<KeyRepeatKeeper> KeyRepeatKeeper::start(const std::filesystem::path& program,
                                                        const std::string& display,
                                                        const std::filesystem::path& record) {
  if (program.empty() || record.empty()) return nullptr;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;
  // The read end becomes descriptor 3 in the keeper; dup2 onto itself would
  // keep its close-on-exec flag.
  if (ends[0] == kWatchedPipe) {
    const int moved = ::fcntl(ends[0], F_DUPFD_CLOEXEC, kWatchedPipe + 1);
    ::close(ends[0]);
    ends[0] = moved;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[0], kWatchedPipe);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string programText = program.string(), recordText = record.string();
  char* argv[] = {programText.data(), const_cast<char*>(display.c_str()), recordText.data(), nullptr};
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, programText.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(ends[0]);
  if (failed != 0) {
    ::close(ends[1]);
    return nullptr;
  }
  return std::unique_ptr<KeyRepeatKeeper>(new KeyRepeatKeeper(pid, ends[1]));
}

KeyRepeatKeeper::~KeyRepeatKeeper() {
  ::close(pipe_);
  const auto deadline = std::chrono::steady_clock::now() + kEndWait;
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int runKeyRepeatKeeper(int argc, char** argv) {
  if (argc != 3) return 2;
  // Nothing of the program's but the pipe.
  ::close_range(kWatchedPipe + 1, ~0U, 0);
  char byte;
  for (;;) {
    const ssize_t got = ::read(kWatchedPipe, &byte, 1);
    if (got == 0 || (got < 0 && errno != EINTR)) break;
  }
  const std::filesystem::path record = argv[2];
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(record, error))) return 0;
  Display* display = XOpenDisplay(argv[1]);
  if (display == nullptr) return 1;
  KeyRepeatControl(display, record).restoreAfterCrash();
  XCloseDisplay(display);
  return 0;
}

}  // namespace quendrix

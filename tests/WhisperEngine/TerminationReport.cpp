#include "TerminationReport.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <initializer_list>

namespace quendrix::whisper::testing {
namespace {

// Only async-signal-safe calls from here on: the handler runs in the middle of anything.
struct Text {
  char bytes[768];
  std::size_t length = 0;
  void add(const char* s) {
    while (*s && length < sizeof bytes) bytes[length++] = *s++;
  }
  void addNumber(long value) {
    char digits[24];
    int count = 0;
    if (value < 0) {
      add("-");
      value = -value;
    }
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && count < 23);
    while (count > 0 && length < sizeof bytes) bytes[length++] = digits[--count];
  }
};

void onTermination(int number, siginfo_t* info, void*) {
  Text text;
  text.add("\n*** ended by signal ");
  text.addNumber(number);
  text.add(" from process ");
  text.addNumber(info->si_pid);
  Text path;
  path.add("/proc/");
  path.addNumber(info->si_pid);
  path.add("/cmdline");
  path.bytes[path.length < sizeof path.bytes ? path.length : sizeof path.bytes - 1] = '\0';
  const int fd = ::open(path.bytes, O_RDONLY | O_CLOEXEC);
  text.add(" (");
  if (fd >= 0) {
    char command[400];
    const ssize_t got = ::read(fd, command, sizeof command - 1);
    ::close(fd);
    for (ssize_t i = 0; i < got; ++i) {
      if (command[i] == '\0') command[i] = ' ';
    }
    command[got > 0 ? got : 0] = '\0';
    text.add(command);
  } else {
    text.add("gone");
  }
  text.add(")\n");
  const char* at = text.bytes;
  std::size_t left = text.length;
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, at, left);
    if (written <= 0) break;
    at += written;
    left -= static_cast<std::size_t>(written);
  }
  ::raise(number);  // SA_RESETHAND put the default action back
}

}  // namespace

void reportTerminationSenders() {
  struct sigaction action {};
  action.sa_sigaction = onTermination;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
}

}  // namespace quendrix::whisper::testing

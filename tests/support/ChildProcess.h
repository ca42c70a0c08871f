#pragma once
// Real daemons for the tests (Xvfb, dbus-daemon, pulseaudio, gnome-keyring...),
// started by the harness and stopped by PID: SIGTERM, then SIGKILL after a
// grace period, always from the destructor.

#include <sys/types.h>

#include "Patience.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quendrix::testing {

struct ProcessOptions {
  // Added to (or replacing) the test's own environment.
  std::map<std::string, std::string> environment;
  // A pipe whose write end the child gets as this descriptor (3 for Xvfb's
  // -displayfd 3, dbus-daemon's --print-address=3). Read with readLine().
  std::optional<int> reportFd;
  // Text written to the child's standard input, which is then closed.
  std::optional<std::string> standardInput;
  // Where standard output and error go; /dev/null when empty.
  std::string logFile;
};

class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, ProcessOptions options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // One line from the report descriptor, without its newline; empty on time-out or EOF.
  std::string readLine(std::chrono::milliseconds timeout = kMustHappenWithin);
  // Stops the process by PID and reaps it; returns its exit status (-1 when killed).
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
  // Waits for the process to exit on its own.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int reportRead_ = -1;
  std::optional<int> status_;
  std::string buffered_;
};

// Polls `ready` every 20 ms until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout = kMustHappenWithin);

// Runs a command to completion (for pactl, xdotool, espeak-ng...). Returns the
// exit status and collects standard output when `output` is given.
int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
               const std::map<std::string, std::string>& environment = {},
               std::chrono::milliseconds timeout = kMustHappenWithin);

// True when every named program is on PATH (or is an existing absolute path).
bool haveProgram(const std::string& name);

}  // namespace quendrix::testing

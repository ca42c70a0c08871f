#pragma once
// Whether another process is busy or waits for input, from /proc: every one
// of its threads asleep (or ended), none running, runnable or stopped. An application
// that confirms nothing of what it reads has taken the input sent to it once
// it waits for more.

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace quendrix::processes {

enum class Activity { idle, busy, gone };

Activity activityOf(pid_t pid);

// Idle in this many looks in a row, `kActivityPoll` apart: a process woken
// by new input may not have been marked running at the first look.
inline constexpr int kIdleLooks = 3;
inline constexpr std::chrono::milliseconds kActivityPoll{3};

// The processes `root` started, directly or not (not `root` itself).
std::vector<pid_t> descendantsOf(pid_t root);

// Whether `root` or any process it started, directly or not, is busy at one
// of `kIdleLooks` looks: an application whose parts run in processes of
// their own (a browser's pages) still working through its input.
bool anyBusyAmong(pid_t root);

// Polls until `pid` is idle (seen so `kIdleLooks` times in a row) and at
// least `atLeast` has passed, or `bound` passes. False after the bound, or
// when the process cannot be read. `atLeast` covers input that reaches the
// process a while after it was sent (a busy display server): until then the
// process sleeps as if it had taken it.
bool awaitProcessIdle(pid_t pid, std::chrono::milliseconds atLeast, std::chrono::milliseconds bound);

}  // namespace quendrix::processes

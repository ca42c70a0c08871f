#pragma once
// Whether a process is waiting for input: every one of its threads asleep,
// none running, runnable or stopped. An application that can confirm nothing
// it reads (a terminal that is not on the accessibility bus and answers no
// ping) has read the keys sent to it once it waits for more.

#include <sys/types.h>

#include <chrono>

namespace quendrix::x11typing {

// Polls /proc until `pid` is idle (seen so several times in a row) and at
// least `atLeast` has passed, or `bound` passes. False after the bound, or
// when the process cannot be read. `atLeast` covers a busy X server that
// writes the keys to the application's connection a while after it answered
// ours: until then the application sleeps as if it had read them.
bool awaitProcessIdle(pid_t pid, std::chrono::milliseconds atLeast, std::chrono::milliseconds bound);

}  // namespace quendrix::x11typing

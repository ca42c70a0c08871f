#pragma once
// Whether a process is waiting for input: every one of its threads asleep,
// none running, runnable or stopped. An application that can confirm nothing
// it reads (a terminal that is not on the accessibility bus and answers no
// ping) has read the keys sent to it once it waits for more.

#include <sys/types.h>

#include <chrono>

namespace quendrix::x11typing {

// Polls /proc until `pid` is idle (seen so several times in a row), or
// `bound` passes. False after the bound, or when the process cannot be read.
bool awaitProcessIdle(pid_t pid, std::chrono::milliseconds bound);

}  // namespace quendrix::x11typing

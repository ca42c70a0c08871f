#pragma once
// Whether a process has handled the keys sent to it: every one of its
// threads asleep, none running, runnable or stopped, and (where its
// connections to the X server can be seen) nothing unread on them. An
// application that can confirm nothing it reads (a terminal that is not on
// the accessibility bus and answers no ping) has handled the keys sent to it
// once it waits for more.

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace quendrix::x11typing {

class ClientConnections;

// Waits until `pid` has read and handled everything the X server holds for
// it. `roundTrip` makes a round trip of ours to the server: by its answer
// the server has written out what it had queued for the process, unless
// the process's connection was full, in which case the server holds the
// rest until the process reads. So, after each round trip, until nothing
// waits on the process's connections and it sleeps (seen so several times
// in a row); done after a round trip that brought it nothing new. False
// after `bound`, or when the process or its connections are gone.
bool awaitConnectionsRead(pid_t pid, const ClientConnections& connections, const std::function<void()>& roundTrip,
                          std::chrono::milliseconds bound);

// Where the connections cannot be seen: polls /proc until `pid` is idle
// (seen so several times in a row) and at least `atLeast` has passed, or
// `bound` passes. False after the bound, or when the process cannot be
// read. `atLeast` covers a busy X server that writes the keys to the
// application's connection a while after it answered ours: until then the
// application sleeps as if it had read them.
bool awaitProcessIdle(pid_t pid, std::chrono::milliseconds atLeast, std::chrono::milliseconds bound);

}  // namespace quendrix::x11typing

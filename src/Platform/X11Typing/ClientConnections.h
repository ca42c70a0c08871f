#pragma once
// Another process's connections to our X server, as the kernel shows them
// (its socket diagnostics): how many bytes wait on them in either
// direction. An application that confirms nothing of what it read (a
// terminal off the accessibility bus) has at least taken our keys off its
// connection once nothing waits there; and while requests of its own wait
// for the server, the server holds back what it has for it.

#include <sys/types.h>

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace quendrix::x11typing {

class ClientConnections {
 public:
  // The local (Unix socket) connections of `pid` to the server that
  // `ourDisplayFd` is connected to. None when there are none or they cannot
  // be seen: a server reached over TCP, a process of another user, a kernel
  // without Unix socket diagnostics.
  static std::optional<ClientConnections> find(pid_t pid, int ourDisplayFd);

  // Bytes waiting on all of them, at either end: what the server wrote that
  // the process has not read, and what the process wrote that the server has
  // not read. None when one of them is gone or cannot be asked.
  std::optional<std::size_t> inFlight() const;

 private:
  // Both ends of each connection: the process's socket and the server's.
  explicit ClientConnections(std::vector<std::uint32_t> sockets) : sockets_(std::move(sockets)) {}
  std::vector<std::uint32_t> sockets_;
};

// Waits until `pid` has read and handled everything the X server holds for
// it. `roundTrip` makes a round trip of ours to the server: by its answer
// the server has written out what it had queued for the process, unless the
// process's connection was full or requests of the process were waiting to
// be handled, in which cases the server holds it back. So, after each round
// trip, until nothing is in flight on the process's connections and it
// sleeps (seen so several times in a row); done after a round trip that
// brought it nothing new, once at least `atLeast` has passed since the start
// (a server busy elsewhere may hold the keys back for a while).
// False after `bound`, or when the process or its connections are gone.
bool awaitConnectionsRead(pid_t pid, const ClientConnections& connections, const std::function<void()>& roundTrip,
                          std::chrono::milliseconds atLeast, std::chrono::milliseconds bound);

}  // namespace quendrix::x11typing

#pragma once
// Another process's connections to our X server, as the kernel shows them
// (its socket diagnostics): how many bytes the server has written to them
// that the process has not read yet. An application that confirms nothing
// of what it read (a terminal off the accessibility bus) has at least taken
// our keys off its connection once nothing waits there.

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

  // Bytes waiting to be read on all of them; none when one of them is gone
  // or cannot be asked.
  std::optional<std::size_t> unread() const;

 private:
  explicit ClientConnections(std::vector<std::uint32_t> inodes) : inodes_(std::move(inodes)) {}
  std::vector<std::uint32_t> inodes_;
};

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

}  // namespace quendrix::x11typing

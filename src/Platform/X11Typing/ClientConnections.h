#pragma once
// Another process's connections to our X server, as the kernel shows them
// (its socket diagnostics): how many bytes the server has written to them
// that the process has not read yet. An application that confirms nothing
// of what it read (a terminal off the accessibility bus) has at least taken
// our keys off its connection once nothing waits there.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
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

}  // namespace quendrix::x11typing

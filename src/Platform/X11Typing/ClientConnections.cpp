#include "ClientConnections.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "Platform/Processes/ProcessActivity.h"

namespace quendrix::x11typing {
namespace {

// One socket as the diagnostics report it.
struct SocketInfo {
  std::string name;  // the bound address; an abstract one without its leading NUL
  std::uint32_t peer = 0;
  std::uint32_t unread = 0;
};

// A netlink socket for the kernel's socket diagnostics, closed on scope exit.
class DiagSocket {
 public:
  DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;

  // Sends one request: every Unix socket (`inode` 0) or that one socket.
  // Calls `take` for each socket reported; false when the request failed
  // (the one socket is gone among others).
  template <typename Take>
  bool ask(std::uint32_t inode, std::uint32_t show, Take&& take) {
    if (fd_ < 0) return false;
    struct {
      nlmsghdr header;
      unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | (inode == 0 ? NLM_F_DUMP : 0);
    message.request.sdiag_family = AF_UNIX;
    message.request.udiag_states = ~0u;
    message.request.udiag_ino = inode;
    message.request.udiag_show = show;
    message.request.udiag_cookie[0] = message.request.udiag_cookie[1] = ~0u;  // any
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      return false;
    }
    alignas(nlmsghdr) std::array<char, 32768> buffer;
    for (;;) {
      const ssize_t length = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (length <= 0) return false;
      int remaining = static_cast<int>(length);
      for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
           header = NLMSG_NEXT(header, remaining)) {
        if (header->nlmsg_type == NLMSG_DONE) return true;
        if (header->nlmsg_type == NLMSG_ERROR) return false;
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        take(static_cast<const unix_diag_msg*>(NLMSG_DATA(header)), header);
        if (inode != 0) return true;  // the one answer
      }
    }
  }

 private:
  int fd_;
};

SocketInfo infoOf(const unix_diag_msg* message, const nlmsghdr* header) {
  SocketInfo info;
  int remaining = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
  for (auto* attribute = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(attribute, remaining);
       attribute = RTA_NEXT(attribute, remaining)) {
    const auto* data = static_cast<const char*>(RTA_DATA(attribute));
    const std::size_t size = RTA_PAYLOAD(attribute);
    switch (attribute->rta_type) {
      case UNIX_DIAG_NAME:
        info.name.assign(data, size);
        if (!info.name.empty() && info.name.front() == '\0') info.name.erase(0, 1);
        break;
      case UNIX_DIAG_PEER:
        if (size >= sizeof(std::uint32_t)) std::memcpy(&info.peer, data, sizeof info.peer);
        break;
      case UNIX_DIAG_RQLEN:
        if (size >= sizeof(unix_diag_rqlen)) {
          unix_diag_rqlen queue{};
          std::memcpy(&queue, data, sizeof queue);
          info.unread = queue.udiag_rqueue;
        }
        break;
      default:
        break;
    }
  }
  return info;
}

// The address of the server our own connection reaches, as its sockets
// are named.
std::optional<std::string> serverAddress(int ourDisplayFd) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (::getpeername(ourDisplayFd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)) {
    return std::nullopt;
  }
  std::string name(address.sun_path, length - offsetof(sockaddr_un, sun_path));
  if (!name.empty() && name.front() == '\0') {
    name.erase(0, 1);
  } else {
    name = name.c_str();  // a path ends at its NUL
  }
  return name.empty() ? std::nullopt : std::optional(name);
}

// The inodes of the sockets among the open files of `pid`.
std::vector<std::uint32_t> socketsOf(pid_t pid) {
  std::vector<std::uint32_t> inodes;
  std::error_code error;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
    if (linkError || !target.starts_with("socket:[")) continue;
    try {
      inodes.push_back(static_cast<std::uint32_t>(std::stoul(target.substr(8))));
    } catch (const std::exception&) {
    }
  }
  return inodes;
}

}  // namespace

std::optional<ClientConnections> ClientConnections::find(pid_t pid, int ourDisplayFd) {
  const auto server = serverAddress(ourDisplayFd);
  if (!server) return std::nullopt;
  const auto theirs = socketsOf(pid);
  if (theirs.empty()) return std::nullopt;
  std::map<std::uint32_t, SocketInfo> sockets;
  DiagSocket diag;
  const bool listed = diag.ask(0, UDIAG_SHOW_NAME | UDIAG_SHOW_PEER, [&](const unix_diag_msg* message, const nlmsghdr* header) {
    sockets[message->udiag_ino] = infoOf(message, header);
  });
  if (!listed) return std::nullopt;
  // The server's end of a connection carries the address it listens on.
  std::vector<std::uint32_t> connections;
  for (const std::uint32_t inode : theirs) {
    const auto own = sockets.find(inode);
    if (own == sockets.end() || own->second.peer == 0) continue;
    const auto peer = sockets.find(own->second.peer);
    if (peer != sockets.end() && peer->second.name == *server) {
      connections.push_back(inode);
      connections.push_back(own->second.peer);
    }
  }
  if (connections.empty()) return std::nullopt;
  return ClientConnections(std::move(connections));
}

std::optional<std::size_t> ClientConnections::inFlight() const {
  DiagSocket diag;
  std::size_t total = 0;
  for (const std::uint32_t inode : sockets_) {
    bool seen = false;
    const bool asked = diag.ask(inode, UDIAG_SHOW_RQLEN, [&](const unix_diag_msg* message, const nlmsghdr* header) {
      seen = message->udiag_ino == inode;
      total += infoOf(message, header).unread;
    });
    if (!asked || !seen) return std::nullopt;
  }
  return total;
}

bool awaitConnectionsRead(pid_t pid, const ClientConnections& connections, const std::function<void()>& roundTrip,
                          std::chrono::milliseconds atLeast, std::chrono::milliseconds bound) {
  using processes::Activity;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + bound;
  for (;;) {
    roundTrip();
    bool quiet = true;  // nothing arrived and nothing ran since the round trip
    for (int settled = 0; settled < processes::kIdleLooks;) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(processes::kActivityPoll);
      const auto inFlight = connections.inFlight();
      const Activity activity = processes::activityOf(pid);
      if (!inFlight || activity == Activity::gone) return false;
      if (*inFlight == 0 && activity == Activity::idle) {
        ++settled;
      } else {
        settled = 0;
        quiet = false;
      }
    }
    if (quiet && std::chrono::steady_clock::now() - start >= atLeast) return true;
  }
}

}  // namespace quendrix::x11typing

#include "SwayIpc.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quendrix::sway {

namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::size_t kHeader = sizeof(kMagic) + 8;
// A tree of a few hundred windows is well under this; more means a peer
// that does not speak the protocol.
constexpr std::uint32_t kMaxPayload = 64u << 20;

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool readAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // closed, or the time-out (EAGAIN)
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::unique_ptr<IpcConnection> IpcConnection::connect(const std::string& socketPath,
                                                      std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path)) return nullptr;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  timeval limit{};
  limit.tv_sec = timeout.count() / 1000;
  limit.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<IpcConnection>(new IpcConnection(fd));
}

IpcConnection::~IpcConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool IpcConnection::send(MessageType type, const std::string& payload) {
  char header[kHeader];
  std::memcpy(header, kMagic, sizeof kMagic);
  const auto length = static_cast<std::uint32_t>(payload.size());
  const auto code = static_cast<std::uint32_t>(type);
  std::memcpy(header + sizeof kMagic, &length, 4);
  std::memcpy(header + sizeof kMagic + 4, &code, 4);
  return writeAll(fd_, header, sizeof header) && writeAll(fd_, payload.data(), payload.size());
}

std::optional<Message> IpcConnection::read() {
  char header[kHeader];
  if (!readAll(fd_, header, sizeof header) || std::memcmp(header, kMagic, sizeof kMagic) != 0) return std::nullopt;
  std::uint32_t length = 0;
  Message message;
  std::memcpy(&length, header + sizeof kMagic, 4);
  std::memcpy(&message.type, header + sizeof kMagic + 4, 4);
  if (length > kMaxPayload) return std::nullopt;
  message.payload.resize(length);
  if (!readAll(fd_, message.payload.data(), length)) return std::nullopt;
  return message;
}

std::optional<std::string> IpcConnection::request(MessageType type, const std::string& payload) {
  if (!send(type, payload)) return std::nullopt;
  for (;;) {
    auto message = read();
    if (!message) return std::nullopt;
    // Events of a subscribed connection may come before the reply.
    if (message->type == static_cast<std::uint32_t>(type)) return std::move(message->payload);
  }
}

}  // namespace quendrix::sway

#pragma once
// A connection to Sway's IPC socket (the i3 IPC protocol, at $SWAYSOCK):
// each message is the magic "i3-ipc", a 32-bit payload length and a 32-bit
// type in the machine's byte order, then a JSON payload. Replies carry the
// request's type; events carry their type with the high bit set.
//
// One connection is used by one thread at a time. Every read and write is
// bounded by the time-out given to connect().

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quendrix::sway {

enum class MessageType : std::uint32_t {
  runCommand = 0,
  subscribe = 2,
  getTree = 4,
};

inline constexpr std::uint32_t kEventBit = 0x80000000u;
inline constexpr std::uint32_t kWorkspaceEvent = kEventBit | 0u;
inline constexpr std::uint32_t kWindowEvent = kEventBit | 3u;

struct Message {
  std::uint32_t type = 0;
  std::string payload;
};

class IpcConnection {
 public:
  // Null when the socket cannot be reached.
  static std::unique_ptr<IpcConnection> connect(const std::string& socketPath, std::chrono::milliseconds timeout);
  ~IpcConnection();
  IpcConnection(const IpcConnection&) = delete;
  IpcConnection& operator=(const IpcConnection&) = delete;

  // Sends a request and reads messages until its reply; none when the
  // connection failed or timed out.
  std::optional<std::string> request(MessageType type, const std::string& payload = {});
  // The next message (an event, on a subscribed connection); none on an
  // error or when nothing came within the time-out.
  std::optional<Message> read();
  int fd() const { return fd_; }

 private:
  explicit IpcConnection(int fd) : fd_(fd) {}
  bool send(MessageType type, const std::string& payload);
  int fd_ = -1;
};

}  // namespace quendrix::sway

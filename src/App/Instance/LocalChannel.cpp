#include "App/Instance/LocalChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "QuendrixCore/Support/SystemLog.h"

namespace quendrix {

namespace fs = std::filesystem;

namespace {

// More clients at once than any number of launches a person makes; beyond
// it new ones are closed at once, so they cannot use up our descriptors.
constexpr std::size_t kMaxClients = 32;
constexpr std::chrono::milliseconds kAcceptRetry{250};

std::string errnoText(int error) { return std::strerror(error); }

bool fillAddress(const fs::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return true;
}

bool peerIsUs(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

}  // namespace

void reportInstanceProblem(const std::string& line) {
  // The system log's lines reach standard error as well.
  writeSystemLog("[Quendrix] " + line);
}

// MARK: - Server

struct LocalChannelServer::Client {
  int fd;
  std::string buffer;
  std::unique_ptr<QSocketNotifier> notifier;
  std::unique_ptr<QTimer> deadline;
};

Expected<std::unique_ptr<LocalChannelServer>, std::string> LocalChannelServer::listen(const fs::path& path) {
  sockaddr_un address;
  if (!fillAddress(path, address)) return unexpected(path.string() + ": the path is too long for a socket");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return unexpected("socket: " + errnoText(errno));
  // The lock is ours, so whatever is at the path is left over or planted.
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    const int error = errno;
    ::close(fd);
    return unexpected(path.string() + ": " + errnoText(error));
  }
  return std::unique_ptr<LocalChannelServer>(new LocalChannelServer(path, fd));
}

LocalChannelServer::LocalChannelServer(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}

LocalChannelServer::~LocalChannelServer() {
  while (!clients_.empty()) drop(clients_.begin()->first);
  acceptNotifier_.reset();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void LocalChannelServer::serve(Handler handler) {
  handler_ = std::move(handler);
  acceptRetry_ = std::make_unique<QTimer>();
  acceptRetry_->setSingleShot(true);
  QObject::connect(acceptRetry_.get(), &QTimer::timeout, [this] {
    acceptNotifier_->setEnabled(true);
    acceptClients();
  });
  acceptNotifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(acceptNotifier_.get(), &QSocketNotifier::activated, [this] { acceptClients(); });
  // Launches that knocked before we served are waiting in the backlog.
  acceptClients();
}

void LocalChannelServer::acceptClients() {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors or memory: the pending client stays in the
      // backlog; stop watching (the socket stays readable) and try again
      // shortly. The socket and its file stay, so later launches still
      // find this instance.
      if (!std::exchange(acceptFailureReported_, true)) {
        reportInstanceProblem("instance channel: could not accept a launch (" + errnoText(errno) + "); retrying");
      }
      acceptNotifier_->setEnabled(false);
      acceptRetry_->start(kAcceptRetry);
      return;
    }
    acceptFailureReported_ = false;
    if (!peerIsUs(fd) || clients_.size() >= kMaxClients) {
      ::close(fd);
      continue;
    }
    auto client = std::make_unique<Client>();
    client->fd = fd;
    client->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(client->notifier.get(), &QSocketNotifier::activated, [this, fd] { readClient(fd); });
    client->deadline = std::make_unique<QTimer>();
    client->deadline->setSingleShot(true);
    QObject::connect(client->deadline.get(), &QTimer::timeout, [this, fd] { drop(fd); });
    client->deadline->start(kClientDeadline);
    clients_[fd] = std::move(client);
  }
}

void LocalChannelServer::readClient(int fd) {
  const auto found = clients_.find(fd);
  if (found == clients_.end()) return;
  Client& client = *found->second;
  char chunk[1024];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    drop(fd);
    return;
  }
  client.buffer.append(chunk, static_cast<std::size_t>(n));
  const auto end = client.buffer.find('\n');
  if (end == std::string::npos) {
    if (client.buffer.size() > kMaxRequestBytes) drop(fd);
    return;
  }
  if (end > kMaxRequestBytes) {
    drop(fd);
    return;
  }
  const auto request = decodeRequestLine(std::string_view(client.buffer).substr(0, end));
  const InstanceReply reply =
      request ? handler_(*request) : InstanceReply{kExitFailed, "the running Quendrix did not understand the request"};
  const std::string line = encodeReplyLine(reply) + "\n";
  // A few bytes into an empty socket buffer: one send, never a wait.
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  drop(fd);
}

void LocalChannelServer::drop(int fd) {
  const auto found = clients_.find(fd);
  if (found == clients_.end()) return;
  std::unique_ptr<Client> client = std::move(found->second);
  clients_.erase(found);
  client->notifier->setEnabled(false);
  client->deadline->stop();
  ::close(fd);
  // This may run inside the notifier's or the timer's own signal.
  client->notifier.release()->deleteLater();
  client->deadline.release()->deleteLater();
}

// MARK: - Client

Expected<InstanceReply, LocalSendError> sendLocalRequest(const fs::path& path, const InstanceRequest& request,
                                                         std::chrono::milliseconds timeout) {
  using Kind = LocalSendError::Kind;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return unexpected(LocalSendError{Kind::nobodyListens, errnoText(errno)});
  if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) {
    return unexpected(LocalSendError{Kind::foreign, path.string() + " is not a socket of this user"});
  }
  sockaddr_un address;
  if (!fillAddress(path, address)) return unexpected(LocalSendError{Kind::foreign, "the path is too long"});
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(LocalSendError{Kind::nobodyListens, "socket: " + errnoText(errno)});
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return unexpected(LocalSendError{Kind::nobodyListens, errnoText(errno)});
  }
  if (!peerIsUs(fd)) {
    return unexpected(LocalSendError{Kind::foreign, path.string() + " is served by another user"});
  }
  const std::string line = encodeRequestLine(request) + "\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return unexpected(LocalSendError{Kind::nobodyListens, errnoText(errno)});
  }
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (answer.find('\n') == std::string::npos && answer.size() < kMaxRequestBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return unexpected(LocalSendError{Kind::noAnswer, "no answer in time"});
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  const auto end = answer.find('\n');
  if (end == std::string::npos) return unexpected(LocalSendError{Kind::noAnswer, "the connection ended without an answer"});
  auto reply = decodeReplyLine(std::string_view(answer).substr(0, end));
  if (!reply) return unexpected(LocalSendError{Kind::noAnswer, "an answer that is not one: " + reply.error()});
  return *reply;
}

}  // namespace quendrix

#pragma once
// The instance channel where no session bus exists: a stream socket in the
// user's private runtime folder, beside the lock file whose holder is the one
// instance. Only the lock's holder listens; a socket is replaced only by it.
//
// Both ends check that the other runs as the same user (SO_PEERCRED). The
// server takes one request line of at most kMaxRequestBytes per client,
// drops a client that has not sent it within kClientDeadline, and keeps
// listening when accepting fails (descriptors run out): it retries later.
//
// LocalChannelServer: main thread only (Qt event loop). sendLocalRequest:
// any thread, blocking up to its time-out.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "App/Instance/InstanceRequest.h"
#include "QuendrixCore/Support/AppPaths.h"
#include "QuendrixCore/Support/Expected.h"

class QSocketNotifier;
class QTimer;

namespace quendrix {

inline constexpr std::size_t kMaxRequestBytes = 4096;
inline constexpr std::chrono::seconds kClientDeadline{5};

// Writes a line to the system log and to standard error, where a user who
// started the program from a terminal sees it.
void reportInstanceProblem(const std::string& line);

class LocalChannelServer {
 public:
  using Handler = std::function<InstanceReply(const InstanceRequest&)>;

  // Listens at `path`, replacing whatever is there: only the holder of the
  // instance lock may call it. Nothing is answered before serve().
  static Expected<std::unique_ptr<LocalChannelServer>, std::string> listen(const std::filesystem::path& path);
  ~LocalChannelServer();
  LocalChannelServer(const LocalChannelServer&) = delete;
  LocalChannelServer& operator=(const LocalChannelServer&) = delete;

  void serve(Handler handler);

 private:
  struct Client;
  LocalChannelServer(std::filesystem::path path, int fd);
  void acceptClients();
  void readClient(int fd);
  void drop(int fd);

  std::filesystem::path path_;
  int fd_;
  Handler handler_;
  std::unique_ptr<QSocketNotifier> acceptNotifier_;
  std::unique_ptr<QTimer> acceptRetry_;
  std::map<int, std::unique_ptr<Client>> clients_;
  bool acceptFailureReported_ = false;
};

struct LocalSendError {
  enum class Kind {
    nobodyListens,  // no socket, or a socket nobody listens on any more
    foreign,        // something at the path that is not ours: never talked to
    noAnswer,       // it took the request but gave no answer in time
  };
  Kind kind;
  std::string description;
};

// Sends one request to the instance listening at `path` and returns its reply.
Expected<InstanceReply, LocalSendError> sendLocalRequest(const std::filesystem::path& path,
                                                         const InstanceRequest& request,
                                                         std::chrono::milliseconds timeout);

}  // namespace quendrix

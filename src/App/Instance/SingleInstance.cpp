#include "App/Instance/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "App/Instance/LocalChannel.h"
#include "QuendrixCore/Support/AppIdentity.h"

namespace quendrix {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const QString kBusName = QStringLiteral("org.quendrix.Quendrix");
const QString kObjectPath = QStringLiteral("/org/quendrix/Quendrix");
const QString kInterface = QStringLiteral("org.quendrix.Quendrix.Instance");
const QString kUnknownProfileError = QStringLiteral("org.quendrix.Quendrix.Error.UnknownProfile");
const QString kFailedError = QStringLiteral("org.quendrix.Quendrix.Error.Failed");
constexpr char kIntrospection[] =
    "<interface name=\"org.quendrix.Quendrix.Instance\">\n"
    "  <method name=\"ShowPopover\"/>\n"
    "  <method name=\"Trigger\">\n"
    "    <arg name=\"action\" type=\"s\" direction=\"in\"/>\n"
    "    <arg name=\"profile\" type=\"s\" direction=\"in\"/>\n"
    "  </method>\n"
    "</interface>\n";

// The instance may still be building itself when a later launch asks; it
// answers once its event loop runs.
constexpr int kCallTimeoutMilliseconds = 60000;
constexpr auto kAnswerTimeout = 60s;
// How long a socket found without a lock holder may take to answer.
constexpr auto kProbeTimeout = 5s;
// How long a later launch waits for the lock's holder to open its channel.
constexpr auto kListenWait = 60s;
constexpr char kNotRunning[] = "Quendrix is not running; start it first";

std::string fileName(std::string_view suffix) { return std::string(kApplicationId) + std::string(suffix); }

QDBusMessage replyTo(const QDBusMessage& call, const InstanceReply& reply) {
  if (reply.exitStatus == kExitHandedOver) return call.createReply();
  return call.createErrorReply(reply.exitStatus == kExitUsage ? kUnknownProfileError : kFailedError,
                               QString::fromStdString(reply.message));
}

InstanceReply fromBusReply(const QDBusMessage& answer) {
  if (answer.type() == QDBusMessage::ReplyMessage) return {};
  const std::string text = answer.errorMessage().toStdString();
  if (answer.errorName() == kUnknownProfileError) return {kExitUsage, text};
  return {kExitFailed, text.empty() ? "the running Quendrix did not answer" : text};
}

// Without converting a string far over any bound: UTF-8 takes at most three
// bytes per UTF-16 unit, and at least one.
std::size_t utf8Size(const QString& text) {
  if (static_cast<std::size_t>(text.size()) > kMaxProfileNameBytes) return static_cast<std::size_t>(text.size());
  return static_cast<std::size_t>(text.toUtf8().size());
}

}  // namespace

// The instance's object on the session bus. Calls that come before the
// instance serves are held (delayed replies) and answered by serve().
class InstanceBusObject final : public QDBusVirtualObject {
 public:
  explicit InstanceBusObject(QDBusConnection bus) : bus_(std::move(bus)) {}

  QString introspect(const QString&) const override { return QString::fromLatin1(kIntrospection); }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
    if (message.interface() != kInterface) return false;
    std::optional<InstanceRequest> request;
    const QList<QVariant> arguments = message.arguments();
    if (message.member() == QLatin1String("ShowPopover") && arguments.isEmpty()) {
      request = InstanceRequest{};
    } else if (message.member() == QLatin1String("Trigger") && message.signature() == QLatin1String("ss")) {
      // Refused before anything else looks at it: a huge name would be
      // matched against every profile and sent back in the answer.
      if (utf8Size(arguments[1].toString()) > kMaxProfileNameBytes) {
        bus_.send(message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("the profile name is too long")));
        return true;
      }
      // No action's name is longer than 16 characters.
      if (const auto action = triggerActionFromRawValue(arguments[0].toString().left(16).toStdString())) {
        const std::string profile = arguments[1].toString().toStdString();
        request = InstanceRequest{TriggerCommand{*action, profile.empty() ? std::nullopt : std::optional(profile)}};
      }
    }
    if (!request) {
      bus_.send(message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("unknown request")));
      return true;
    }
    if (!handler_) {
      message.setDelayedReply(true);
      waiting_.emplace_back(message, std::move(*request));
      return true;
    }
    bus_.send(replyTo(message, handler_(*request)));
    return true;
  }

  void unregister() { bus_.unregisterObject(kObjectPath); }

  void serve(SingleInstance::Handler handler) {
    handler_ = std::move(handler);
    for (const auto& [message, request] : std::exchange(waiting_, {})) bus_.send(replyTo(message, handler_(request)));
  }

 private:
  QDBusConnection bus_;
  SingleInstance::Handler handler_;
  std::vector<std::pair<QDBusMessage, InstanceRequest>> waiting_;
};

// The lock file and the socket beside it.
struct LocalPaths {
  fs::path lock;
  fs::path socket;
};

namespace {

struct BusAnswer {
  bool nobody = false;  // no instance owns the name
  InstanceReply reply;
};

BusAnswer callInstance(QDBusConnection& bus, const InstanceRequest& request) {
  QDBusMessage call = QDBusMessage::createMethodCall(kBusName, kObjectPath, kInterface,
                                                     request.trigger ? "Trigger" : "ShowPopover");
  if (request.trigger) {
    call << QString::fromStdString(std::string(rawValue(request.trigger->action)))
         << QString::fromStdString(request.trigger->profile.value_or(""));
  }
  // Never started by the bus: nothing but the user starts Quendrix.
  call.setAutoStartService(false);
  const QDBusMessage answer = bus.call(call, QDBus::Block, kCallTimeoutMilliseconds);
  if (answer.type() == QDBusMessage::ErrorMessage &&
      (answer.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
       answer.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))) {
    return {true, {}};
  }
  return {false, fromBusReply(answer)};
}

Expected<LocalPaths, std::string> localPaths() {
  auto folder = privateRuntimeFolder();
  if (!folder) return unexpected("no private runtime folder: " + folder.error());
  return LocalPaths{*folder / fileName(".lock"), *folder / fileName(".socket")};
}

// Waits for the lock's holder to answer on its channel. None when the lock
// was freed meanwhile (the holder ended), so the caller may take it.
std::optional<InstanceReply> askLockHolder(const LocalPaths& paths, const InstanceRequest& request,
                                           const std::function<bool()>& lockFree) {
  const auto deadline = std::chrono::steady_clock::now() + kListenWait;
  for (;;) {
    auto sent = sendLocalRequest(paths.socket, request, kAnswerTimeout);
    if (sent) return *sent;
    switch (sent.error().kind) {
      case LocalSendError::Kind::foreign:
        return InstanceReply{kExitFailed, "refusing to talk to " + sent.error().description};
      case LocalSendError::Kind::noAnswer:
        return InstanceReply{kExitFailed, "the running Quendrix did not answer: " + sent.error().description};
      case LocalSendError::Kind::nobodyListens:
        break;
    }
    if (lockFree()) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      return InstanceReply{kExitFailed, "another Quendrix holds " + paths.lock.string() + " but does not answer"};
    }
    std::this_thread::sleep_for(50ms);
  }
}

int openLock(const fs::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

bool lockIsFree(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

}  // namespace

SingleInstance::~SingleInstance() {
  if (busObject_) busObject_->unregister();
  localServer_.reset();
  if (lockFd_ >= 0) ::close(lockFd_);
}

SingleInstance::Claim SingleInstance::claim(const InstanceRequest& request) {
  std::unique_ptr<SingleInstance> instance(new SingleInstance());
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    // The object first: whoever sees the name owned finds it.
    auto object = std::make_unique<InstanceBusObject>(bus);
    if (!bus.registerVirtualObject(kObjectPath, object.get(), QDBusConnection::SingleNode)) {
      return {nullptr, {kExitFailed, "could not register on the session bus: " + bus.lastError().message().toStdString()}};
    }
    instance->busObject_ = std::move(object);
    for (;;) {
      const auto owned = bus.interface()->registerService(kBusName, QDBusConnectionInterface::DontQueueService,
                                                          QDBusConnectionInterface::DontAllowReplacement);
      if (!owned.isValid()) {
        return {nullptr, {kExitFailed, "the session bus refused the name: " + owned.error().message().toStdString()}};
      }
      if (owned.value() == QDBusConnectionInterface::ServiceRegistered) break;
      BusAnswer answer = callInstance(bus, request);
      // The owner ended between the two calls: try for the name again.
      if (answer.nobody) continue;
      return {nullptr, answer.reply};
    }
    // The files are the user's, not the bus's: an instance of this user
    // started without a bus, or on another session's bus, holds the lock.
    const auto paths = localPaths();
    if (!paths) return {std::move(instance), {}};
    if (auto elsewhere = instance->claimLock(*paths, request)) {
      bus.interface()->unregisterService(kBusName);
      return {nullptr, *elsewhere};
    }
    return {std::move(instance), {}};
  }

  const auto paths = localPaths();
  if (!paths) return {nullptr, {kExitFailed, "cannot make sure Quendrix runs only once: " + paths.error()}};
  if (auto elsewhere = instance->claimLock(*paths, request)) return {nullptr, *elsewhere};
  return {std::move(instance), {}};
}

std::optional<InstanceReply> SingleInstance::claimLock(const LocalPaths& paths, const InstanceRequest& request) {
  for (;;) {
    const int fd = openLock(paths.lock);
    if (fd < 0) return InstanceReply{kExitFailed, paths.lock.string() + ": " + std::strerror(errno)};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // A socket of ours that still answers belongs to an instance that
      // holds no lock (an older build): never take its place.
      auto probe = sendLocalRequest(paths.socket, request, kProbeTimeout);
      if (probe || probe.error().kind == LocalSendError::Kind::noAnswer) {
        ::close(fd);
        if (probe) return *probe;
        return InstanceReply{kExitFailed, "another Quendrix listens at " + paths.socket.string() + " without answering"};
      }
      lockFd_ = fd;
      auto server = LocalChannelServer::listen(paths.socket);
      if (server) localServer_ = std::move(*server);
      // Still the only one; later launches will report that nobody answers.
      else reportInstanceProblem("instance channel: " + server.error());
      return std::nullopt;
    }
    ::close(fd);
    if (auto reply = askLockHolder(paths, request, [&] { return lockIsFree(paths.lock); })) return reply;
  }
}

InstanceReply SingleInstance::send(const InstanceRequest& request) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    BusAnswer answer = callInstance(bus, request);
    if (!answer.nobody) return answer.reply;
  }
  // An instance started without a bus listens on the local channel.
  const auto paths = localPaths();
  if (!paths || lockIsFree(paths->lock)) return {kExitFailed, kNotRunning};
  return askLockHolder(*paths, request, [&] { return lockIsFree(paths->lock); })
      .value_or(InstanceReply{kExitFailed, kNotRunning});
}

std::optional<InstanceReply> SingleInstance::sendLocally(const InstanceRequest& request) {
  const auto paths = localPaths();
  if (!paths || lockIsFree(paths->lock)) return std::nullopt;
  auto sent = sendLocalRequest(paths->socket, request, kAnswerTimeout);
  if (sent) return *sent;
  if (sent.error().kind == LocalSendError::Kind::foreign) {
    return InstanceReply{kExitFailed, "refusing to talk to " + sent.error().description};
  }
  return std::nullopt;
}

void SingleInstance::serve(Handler handler) {
  handler_ = handler;
  if (busObject_) busObject_->serve(handler);
  if (localServer_) localServer_->serve(handler);
}

bool SingleInstance::reconnectBus() {
  // Qt keeps its default session connection closed once its bus is gone: a
  // connection of our own, named anew each time.
  const QString name = QStringLiteral("quendrix-instance-%1").arg(++busConnections_);
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
  auto object = std::make_unique<InstanceBusObject>(bus);
  if (!bus.isConnected() || !bus.registerVirtualObject(kObjectPath, object.get(), QDBusConnection::SingleNode)) {
    QDBusConnection::disconnectFromBus(name);
    return false;
  }
  const auto owned = bus.interface()->registerService(kBusName, QDBusConnectionInterface::DontQueueService,
                                                      QDBusConnectionInterface::DontAllowReplacement);
  if (!owned.isValid() || owned.value() != QDBusConnectionInterface::ServiceRegistered) {
    bus.unregisterObject(kObjectPath);
    QDBusConnection::disconnectFromBus(name);
    return false;
  }
  if (busObject_) busObject_->unregister();
  if (handler_) object->serve(handler_);
  busObject_ = std::move(object);
  return true;
}

}  // namespace quendrix

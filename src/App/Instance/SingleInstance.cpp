#include "App/SingleInstance.h"

#include <QLocalSocket>
#include <QStandardPaths>

#include "QuendrixCore/Support/AppIdentity.h"

namespace quendrix {

namespace {
constexpr char kShowRequest[] = "show-popover\n";
constexpr int kWaitMilliseconds = 1000;
}  // namespace

QString SingleInstance::socketPath() {
  // $XDG_RUNTIME_DIR, or a private per-user folder Qt makes when it is unset.
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return folder + "/" + QString::fromUtf8(kApplicationId.data(), static_cast<qsizetype>(kApplicationId.size())) +
         ".socket";
}

bool SingleInstance::askRunningInstanceToShow() {
  QLocalSocket socket;
  socket.connectToServer(socketPath());
  if (!socket.waitForConnected(kWaitMilliseconds)) return false;
  socket.write(kShowRequest);
  socket.waitForBytesWritten(kWaitMilliseconds);
  socket.disconnectFromServer();
  return true;
}

bool SingleInstance::listen(std::function<void()> onShowRequest) {
  onShowRequest_ = std::move(onShowRequest);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  QObject::connect(&server_, &QLocalServer::newConnection, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
        while (socket->canReadLine()) {
          if (socket->readLine() == kShowRequest && onShowRequest_) onShowRequest_();
        }
      });
    }
  });
  if (server_.listen(socketPath())) return true;
  // Nobody answered on it (checked by the caller), so the socket is stale.
  QLocalServer::removeServer(socketPath());
  return server_.listen(socketPath());
}

}  // namespace quendrix

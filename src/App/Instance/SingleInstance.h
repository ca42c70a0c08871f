#pragma once
// One Quendrix per user session: the first process listens on a local socket
// in the user's runtime folder; a later one asks it to open its popover and
// exits. Two instances would fight over the global shortcuts.
//
// Main thread only (Qt event loop).

#include <QLocalServer>
#include <QString>
#include <functional>

namespace quendrix {

class SingleInstance {
 public:
  // The socket's full path: <runtime folder>/org.quendrix.Quendrix.socket.
  static QString socketPath();

  // True when another instance answered and was asked to show its popover.
  static bool askRunningInstanceToShow();

  // Starts listening; `onShowRequest` runs for each later launch. A socket
  // left by a process that is gone is removed first. False when listening
  // failed (the application then runs without the guard).
  bool listen(std::function<void()> onShowRequest);

 private:
  QLocalServer server_;
  std::function<void()> onShowRequest_;
};

}  // namespace quendrix

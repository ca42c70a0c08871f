#pragma once
// The session bus may die under the program (dbus-daemon crashed or was
// restarted). GLib's shared connection to it, which libraries use (libsecret
// for the keyring), would then end the process (its exit-on-close, a
// SIGTERM): this watch switches that off on every shared connection it sees,
// says when the bus is lost, and once lost looks for a new bus at the
// session's address every few seconds, saying when one is there.
//
// Main thread only (the GLib main context the Qt event loop runs).

#include <chrono>
#include <functional>
#include <memory>

#include "QuendrixCore/Support/Executor.h"

namespace quendrix {

class SessionBusWatch {
 public:
  // `changed(false)` when the bus is lost, `changed(true)` when a new one is
  // there after a loss; called on the main executor. Connects to the bus at
  // once (blocking, as briefly as a connection to a local socket takes);
  // without a bus at start nothing is looked for.
  SessionBusWatch(Executor& main, std::function<void(bool present)> changed,
                  std::chrono::milliseconds retry = std::chrono::seconds(2));
  ~SessionBusWatch();
  SessionBusWatch(const SessionBusWatch&) = delete;
  SessionBusWatch& operator=(const SessionBusWatch&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quendrix

#pragma once
// One Quendrix per user session. Two would read and save the same files, each
// overwriting the other's changes, and fight over the global shortcuts.
//
// "Am I the only one" is one atomic step, taken before anything is read:
//  - on the session bus, owning the well-known name org.quendrix.Quendrix
//    (the bus gives it to one connection and frees it when that process
//    ends, however it ends); the instance answers on the object
//    /org/quendrix/Quendrix, interface org.quendrix.Quendrix.Instance:
//    ShowPopover() and Trigger(s action, s profile), an empty profile meaning
//    the active one;
//  - holding a lock file (flock) in the private runtime folder for the
//    process's life, with the local channel beside it (LocalChannel.h): the
//    guard where no session bus exists, and beside the bus name the one
//    that keeps a launch without the bus (or on another session's bus) of
//    the same user, whose files these are, from starting a second instance.
// A later launch hands its request to the instance found and exits with the
// status the instance answers.
//
// Main thread only, after the QCoreApplication exists.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "App/Instance/InstanceRequest.h"

namespace quendrix {

class LocalChannelServer;
class InstanceBusObject;
struct LocalPaths;

class SingleInstance {
 public:
  using Handler = std::function<InstanceReply(const InstanceRequest&)>;

  struct Claim {
    std::unique_ptr<SingleInstance> instance;  // set: this process is the one instance
    InstanceReply reply;                       // otherwise: what this launch exits with
  };

  // Becomes the one instance, or hands `request` to the running one.
  static Claim claim(const InstanceRequest& request);
  // Hands `request` to the running instance; never becomes one (the
  // command-line triggers). "Not running" is a failure.
  static InstanceReply send(const InstanceRequest& request);
  // Hands `request` to the instance that holds the lock, over the local
  // channel alone: no bus connection and no QCoreApplication needed, so a
  // key binding's command costs little. None when no instance answers there
  // (then send() looks on the bus too).
  static std::optional<InstanceReply> sendLocally(const InstanceRequest& request);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts answering later launches; those that came earlier were kept
  // waiting and are answered now.
  void serve(Handler handler);

  // After the session bus was lost, once a new one is there: the instance's
  // object and name on a new connection to it (the old one stays closed).
  // False when the name could not be had; the lock and its socket go on
  // answering either way.
  bool reconnectBus();

 private:
  SingleInstance() = default;
  // Takes the lock and listens beside it, or hands `request` to the holder
  // and returns its answer.
  std::optional<InstanceReply> claimLock(const LocalPaths& paths, const InstanceRequest& request);

  std::unique_ptr<InstanceBusObject> busObject_;
  Handler handler_;
  int busConnections_ = 0;
  int lockFd_ = -1;
  std::unique_ptr<LocalChannelServer> localServer_;
};

}  // namespace quendrix

#pragma once
// A private D-Bus session with gnome-keyring serving the Secret Service on
// it, both started here and stopped by PID. With a password the login keyring
// is created and unlocked without any prompt; without one the daemon serves no
// usable keyring.

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <optional>
#include <string>

#include "ChildProcess.h"
#include "DesktopSession.h"

namespace quendrix::testing {

class KeyringSession {
 public:
  explicit KeyringSession(std::optional<std::string> unlockPassword) : desktop_(DesktopOptions{false, true, false}) {
    if (!desktop_.ok()) {
      failure_ = desktop_.failure();
      return;
    }
    std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    ProcessOptions options;
    options.environment = desktop_.environment();
    options.logFile = (desktop_.runtimeDir() / "keyring.log").string();
    if (unlockPassword) {
      argv.push_back("--unlock");
      options.standardInput = *unlockPassword;
    }
    keyring_ = std::make_unique<ChildProcess>(argv, options);
    bool owned = waitFor(
        [&] {
          std::string out;
          int rc = runCommand(
              {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
               "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
              &out, desktop_.environment(), std::chrono::seconds(30));
          return rc == 0 && out.find("boolean true") != std::string::npos;
        },
        kMustHappenWithin);
    if (!owned) failure_ = "gnome-keyring-daemon did not take org.freedesktop.secrets";
  }

  ~KeyringSession() {
    if (keyring_) keyring_->stop();
  }

  // Freezes the daemon (SIGSTOP) or lets it run again (SIGCONT): a frozen
  // daemon keeps its bus name and never answers, as a hung one does.
  void freeze() const { ::kill(keyring_->pid(), SIGSTOP); }
  void thaw() const { ::kill(keyring_->pid(), SIGCONT); }

  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  void exportToThisProcess() const { desktop_.exportToThisProcess(); }

 private:
  DesktopSession desktop_;
  std::unique_ptr<ChildProcess> keyring_;
  std::string failure_;
};

// One unlocked keyring session for a whole test executable, as a global test
// environment: libsecret and GDBus bind a process to the first session bus
// they reach, so a process cannot move to a second one.
class KeyringEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    session_ = std::make_unique<KeyringSession>(std::string("test-password"));
    if (session_->ok()) session_->exportToThisProcess();
    current() = session_.get();
  }
  void TearDown() override {
    current() = nullptr;
    session_.reset();
  }
  // The session of the running executable; none outside SetUp/TearDown.
  static KeyringSession*& current() {
    static KeyringSession* session = nullptr;
    return session;
  }

 private:
  std::unique_ptr<KeyringSession> session_;
};

}  // namespace quendrix::testing

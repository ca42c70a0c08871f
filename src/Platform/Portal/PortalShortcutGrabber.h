#pragma once
// Global shortcuts through the desktop's GlobalShortcuts portal (Plasma 5.27
// has it; GNOME 43 does not). The portal reports Activated at the press and
// Deactivated at the release, so hold and toggle modes both work; the key
// repeat's extra Activated signals are dropped, so each physical press gives
// one key-down and one key-up.
//
// The desktop binds shortcuts per session token and keeps the user's own
// choice over ours, so the session is always created with the same token and
// with every grabbed combination as its shortcuts (in 5.27 BindShortcuts only
// opens the settings). A change of the grabbed set makes a new session.
//
// Main thread only; the portal's signals are read on the portal client's
// thread and posted to the main executor.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "QuendrixCore/Hotkeys/GlobalShortcuts.h"
#include "QuendrixCore/Support/Executor.h"

namespace quendrix::portal {
class PortalClient;
}

namespace quendrix {

class PortalShortcutGrabber final : public KeyGrabbing {
 public:
  // Null when the session has no GlobalShortcuts portal, or one whose
  // backend creates no session (waits up to a few seconds for that answer).
  static std::unique_ptr<PortalShortcutGrabber> open(Executor& mainExecutor);
  ~PortalShortcutGrabber() override;

  void setKeyHandler(std::function<void(const KeyCombination&, bool)> handler) override;
  // Takes the combination into the next session; the desktop may bind it to
  // another trigger if the user chose one. Never blocks on the desktop.
  Expected<void, ShortcutError> grab(const KeyCombination& combination) override;
  void ungrab(const KeyCombination& combination) override;

  // How many sessions the desktop has created for us so far (for tests and
  // the diagnostics).
  int sessionsCreated() const { return sessionsCreated_; }
  // Whether the desktop has answered the last session request with a session.
  bool sessionOpen() const { return sessionOpen_.load(); }

  // The portal's trigger text for a combination: "CTRL+ALT+Space".
  static std::string trigger(const KeyCombination& combination);

 private:
  PortalShortcutGrabber(Executor& main, std::unique_ptr<portal::PortalClient> client);
  void scheduleBind();
  void bind();
  void onSignal(const std::string& id, bool activated);

  Executor& main_;
  std::unique_ptr<portal::PortalClient> client_;
  std::function<void(const KeyCombination&, bool)> handler_;
  std::set<KeyCombination> grabbed_;
  std::set<std::string> active_;
  bool bindPending_ = false;
  int sessionsCreated_ = 0;
  // Portal thread only: the current session's handle.
  std::string session_;
  std::atomic<bool> sessionOpen_{false};
  Liveness liveness_;
};

}  // namespace quendrix

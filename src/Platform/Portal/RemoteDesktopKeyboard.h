#pragma once
// Keystrokes through the desktop's RemoteDesktop portal, as keysyms. The
// desktop may ask the user once (GNOME shows a dialog and remembers nothing),
// so one session is opened at the first need and kept for the program's
// life; KDE grants an unsandboxed program without asking. A keysym the
// desktop's keyboard layout lacks is dropped by the desktop, so such
// characters are refused here (canType), never typed as something else.
//
// Main thread only; the session is set up on the portal client's thread.
// Guarded by `mutex_`: the session state shared with that thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Platform/WaylandTyping/KeysymKeyboard.h"

namespace quendrix::portal {
class PortalClient;
}

namespace quendrix {

class RemoteDesktopKeyboard final : public KeysymKeyboard {
 public:
  // Null when there is no portal with a RemoteDesktop interface.
  static std::unique_ptr<RemoteDesktopKeyboard> open();
  ~RemoteDesktopKeyboard() override;

  std::string name() const override { return "the RemoteDesktop portal"; }
  // True once the desktop has started the session. The first call asks for
  // the session and waits a moment for the answer (a desktop that grants
  // without asking answers at once, so its first dictation types); while the
  // desktop shows its consent dialog it answers false, until the user said yes.
  bool ready() override;
  bool canType(std::u32string_view text) override;
  bool type(std::u32string_view text, double delaySeconds) override;
  bool pressBackSpace() override;

  enum class State { idle, starting, started, refused };
  State state() const;

 private:
  explicit RemoteDesktopKeyboard(std::unique_ptr<portal::PortalClient> client);
  void start();
  bool key(unsigned keysym, bool down);

  std::unique_ptr<portal::PortalClient> client_;
  std::set<unsigned> layoutKeysyms_;  // keysyms the keyboard layout produces
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  State state_ = State::idle;
  std::string session_;
};

}  // namespace quendrix

#pragma once
// Global shortcuts on an X11 display: passive key grabs on the root window,
// read on a thread of its own over a private connection.
//
// - Each combination is grabbed with every Caps Lock / Num Lock variant, all
//   or nothing; a combination another client holds is refused with
//   combinationInUse instead of taking the process down.
// - With detectable auto-repeat, one physical press gives one key-down and
//   one key-up, whatever the length of the hold; the release is matched by
//   key code, whatever the modifiers do meanwhile, and by the input device
//   that pressed it, so a key we type ourselves during the hold never ends
//   it; synthetic events are ignored.
// - On the key-down the keyboard grab is given up at once, so keystrokes we
//   type during a held dictation reach the focused application and not us; the
//   release is then seen through XInput 2 raw key events.
// - A combination's key does not auto-repeat while all its modifiers are down
//   (a key grabbed without modifiers never does): each repeat would take the
//   focus from the focused window again and, once the modifiers are up before
//   the key, type it there. The server decides at the press whether a key
//   repeats; the repeat of a key that repeats all the same (it went down with
//   its modifiers) is ended at its first repeat. What was changed is
//   recorded (KeyRepeatControl.h) and put back at destruction; after a crash
//   or a kill, by the keeper process at once (KeyRepeatKeeper.h), or else at
//   the next open.
// - After a keyboard mapping change every combination is grabbed again.
//
// The object is main thread only: grab() and ungrab() block until the display
// thread has done them (bounded wait), and key events are posted to the main
// executor.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "QuendrixCore/Hotkeys/GlobalShortcuts.h"
#include "QuendrixCore/Support/Executor.h"
#include "QuendrixCore/Support/Expected.h"

namespace quendrix {

class X11KeyGrabber final : public KeyGrabbing {
 public:
  // Connects to `display` ($DISPLAY when empty). Fails with
  // facilityUnavailable when there is no display or it lacks XInput 2.2 or XKB.
  // `keeperProgram`: the keeper's executable, started for the grabber's life;
  // none without it.
  static Expected<std::unique_ptr<X11KeyGrabber>, ShortcutError> open(
      Executor& mainExecutor, const std::string& display = {}, const std::filesystem::path& keeperProgram = {});
  ~X11KeyGrabber() override;

  void setKeyHandler(std::function<void(const KeyCombination&, bool)> handler) override;
  Expected<void, ShortcutError> grab(const KeyCombination& combination) override;
  void ungrab(const KeyCombination& combination) override;

  struct Impl;
  explicit X11KeyGrabber(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quendrix

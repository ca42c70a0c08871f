#pragma once
// The key grabber used when no display server can be reached: shortcuts can
// still be recorded and stored, but every grab is refused with the reason, so
// the facility reports why nothing acts instead of failing silently.
//
// Main thread only.

#include "QuendrixCore/Hotkeys/GlobalShortcuts.h"

namespace quendrix {

class UnavailableKeyGrabber final : public KeyGrabbing {
 public:
  explicit UnavailableKeyGrabber(ShortcutError reason) : reason_(std::move(reason)) {}

  void setKeyHandler(std::function<void(const KeyCombination&, bool)>) override {}
  Expected<void, ShortcutError> grab(const KeyCombination&) override { return unexpected(reason_); }
  void ungrab(const KeyCombination&) override {}

 private:
  ShortcutError reason_;
};

}  // namespace quendrix

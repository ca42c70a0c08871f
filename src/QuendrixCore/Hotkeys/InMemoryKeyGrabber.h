#pragma once
// A key grabber without a display server, for tests: the test presses and
// releases combinations and marks some as held by another application.
//
// Main thread only; events are delivered inside press() and release().

#include <set>

#include "QuendrixCore/Hotkeys/GlobalShortcuts.h"

namespace quendrix {

class InMemoryKeyGrabber final : public KeyGrabbing {
 public:
  void setKeyHandler(std::function<void(const KeyCombination&, bool)> handler) override { handler_ = std::move(handler); }
  Expected<void, ShortcutError> grab(const KeyCombination& combination) override;
  void ungrab(const KeyCombination& combination) override { grabbed_.erase(combination); }

  // Reaches the handler only for a grabbed combination, as with a real display.
  void press(const KeyCombination& combination);
  void release(const KeyCombination& combination);
  void holdElsewhere(const KeyCombination& combination) { heldElsewhere_.insert(combination); }

  const std::set<KeyCombination>& grabbed() const { return grabbed_; }
  int grabCalls() const { return grabCalls_; }

 private:
  std::function<void(const KeyCombination&, bool)> handler_;
  std::set<KeyCombination> grabbed_;
  std::set<KeyCombination> heldElsewhere_;
  int grabCalls_ = 0;
};

}  // namespace quendrix

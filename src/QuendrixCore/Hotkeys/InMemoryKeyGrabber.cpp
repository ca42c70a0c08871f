#include "QuendrixCore/Hotkeys/InMemoryKeyGrabber.h"

namespace quendrix {

Expected<void, ShortcutError> InMemoryKeyGrabber::grab(const KeyCombination& combination) {
  ++grabCalls_;
  if (heldElsewhere_.count(combination)) {
    return unexpected(ShortcutError{ShortcutError::Code::combinationInUse, combination.text()});
  }
  grabbed_.insert(combination);
  return {};
}

void InMemoryKeyGrabber::press(const KeyCombination& combination) {
  if (handler_ && grabbed_.count(combination)) handler_(combination, true);
}

void InMemoryKeyGrabber::release(const KeyCombination& combination) {
  if (handler_) handler_(combination, false);
}

}  // namespace quendrix

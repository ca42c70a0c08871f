#pragma once
// Why text could not be put into the focused application. Carries no user
// text: whoever shows it maps it to its own words or shows the case name.

namespace quendrix {

enum class InjectionError {
  accessibilityNotPermitted,    // we may not drive other applications' input
  noFocusedElement,             // nothing has keyboard focus that we can reach
  unsupportedElement,           // the focused element takes no accessibility write
  keyboardEventCreationFailed,  // a synthetic key event could not be made or posted
  focusMoved,                   // focus left the element while its text was being typed; the rest was not
};

inline const char* injectionErrorName(InjectionError error) {
  switch (error) {
    case InjectionError::accessibilityNotPermitted: return "accessibilityNotPermitted";
    case InjectionError::noFocusedElement: return "noFocusedElement";
    case InjectionError::unsupportedElement: return "unsupportedElement";
    case InjectionError::keyboardEventCreationFailed: return "keyboardEventCreationFailed";
    case InjectionError::focusMoved: return "focusMoved";
  }
  return "unknown";
}

}  // namespace quendrix

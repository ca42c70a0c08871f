#pragma once
// Typing into the focused application of a Wayland session: through the
// AT-SPI accessibility bus, which reaches every toolkit's text fields and
// types any character, and, for fields without an accessible text, through a
// keysym keyboard (the RemoteDesktop portal or a virtual keyboard) when one
// is given. Where the compositor tells which window has the keyboard (a
// WindowFocus), that window is the target: its process's FOCUSED element, or
// keys when the process is not on the accessibility bus (terminals), and the
// window's id is part of the target's identity. Elsewhere the focused
// element is the FOCUSED descendant of the application one of whose windows
// is ACTIVE.
//
// Main thread only. Every operation is synchronous and bounded by the
// accessibility time-outs.

#include <memory>

#include "Platform/WaylandTyping/KeysymKeyboard.h"
#include "Platform/WaylandTyping/WindowFocus.h"
#include "QuendrixCore/Typing/TextInjectorBackend.h"

namespace quendrix {

class WaylandTextInjectorBackend final : public TextInjectorBackend {
 public:
  // `keys` may be null: fields without an accessible text then refuse.
  // `windows` may be null: the compositor does not tell.
  explicit WaylandTextInjectorBackend(std::unique_ptr<KeysymKeyboard> keys = nullptr,
                                      std::unique_ptr<WindowFocus> windows = nullptr);
  ~WaylandTextInjectorBackend() override;

  bool isAccessibilityTrusted() override;
  Expected<void, InjectionError> attemptAccessibilityInsert(std::string_view text) override;
  Expected<void, InjectionError> postSyntheticKeystrokes(const std::vector<std::string>& chunks,
                                                         double delaySeconds) override;
  Expected<void, InjectionError> postBackspaces(int count, double delaySeconds) override;
  void collapseLeftoverSelection() override;
  Expected<void, InjectionError> clearFocusedField() override;
  std::string focusedElementIdentity() override;
  std::optional<std::string> focusedTextBeforeCaret() override;

  // The keystroke route, or null.
  KeysymKeyboard* keys() const;

  // Until cleared, focusedElementIdentity() names the target as it was at
  // `moment` (when the desktop ran a key binding's command, which reaches
  // us later) where the compositor keeps a focus history; a target that is
  // not the one focused now then has an identity of its own, so a check
  // against the present sees that the focus moved.
  void identifyAsOf(std::optional<BootClockTime> moment);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quendrix

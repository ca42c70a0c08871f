#pragma once
// Typing into the focused application of a Wayland session: through the
// AT-SPI accessibility bus, which reaches every toolkit's text fields and
// types any character, and, for fields without an accessible text, through a
// keysym keyboard (the RemoteDesktop portal or a virtual keyboard) when one
// is given. The focused element is the FOCUSED descendant of the application
// one of whose windows is ACTIVE: Wayland tells no client which window has
// the keyboard.
//
// Main thread only. Every operation is synchronous and bounded by the
// accessibility time-outs.

#include <memory>

#include "Platform/WaylandTyping/KeysymKeyboard.h"
#include "QuendrixCore/Typing/TextInjectorBackend.h"

namespace quendrix {

class WaylandTextInjectorBackend final : public TextInjectorBackend {
 public:
  // `keys` may be null: fields without an accessible text then refuse.
  explicit WaylandTextInjectorBackend(std::unique_ptr<KeysymKeyboard> keys = nullptr);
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quendrix

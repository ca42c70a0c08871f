#pragma once
// Typing into the focused application on X11: inserts through the AT-SPI
// accessibility bus (EditableText) and synthetic key presses through XTest.
//
// Main thread only. Every operation is synchronous: AT-SPI requests are
// answered by the target application within a bounded time-out, key presses
// are queued to the X server with the requested pause after each chunk or
// backspace, and the runs wait (bounded) for the user's held modifiers and
// for the field to show what was typed.

#include <chrono>
#include <memory>

#include "QuendrixCore/Typing/TextInjectorBackend.h"

namespace quendrix {

class AtspiXTestTextInjectorBackend final : public TextInjectorBackend {
 public:
  struct Options {
    // How long a run of keys waits for modifiers the user still holds (the
    // dictation hotkey); when they stay down longer, nothing is typed and the
    // run fails with keyboardEventCreationFailed.
    std::chrono::milliseconds modifierWait{1000};
    // How long to wait for the field to show typed keys or backspaces.
    std::chrono::milliseconds settleWait{300};
  };

  // Opens the display named by DISPLAY; the accessibility bus is reached on
  // first use.
  explicit AtspiXTestTextInjectorBackend(Options options);
  AtspiXTestTextInjectorBackend() : AtspiXTestTextInjectorBackend(Options{}) {}
  ~AtspiXTestTextInjectorBackend() override;

  bool isAccessibilityTrusted() override;
  Expected<void, InjectionError> attemptAccessibilityInsert(std::string_view text) override;
  Expected<void, InjectionError> postSyntheticKeystrokes(const std::vector<std::string>& chunks,
                                                         double delaySeconds) override;
  Expected<void, InjectionError> postBackspaces(int count, double delaySeconds) override;
  void collapseLeftoverSelection() override;
  Expected<void, InjectionError> clearFocusedField() override;
  std::string focusedElementIdentity() override;
  std::optional<std::string> focusedTextBeforeCaret() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quendrix

#pragma once
// Typing into the focused application on X11: inserts through the AT-SPI
// accessibility bus (EditableText) and synthetic key presses through XTest.
//
// Main thread only. Every operation is synchronous: AT-SPI requests are
// answered by the target application within a bounded time-out, key presses
// are queued to the X server with the requested pause after each chunk or
// backspace, and the runs wait (bounded) for the field to show what was typed.

#include <chrono>
#include <memory>

#include "QuendrixCore/Typing/TextInjectorBackend.h"

namespace quendrix {

class AtspiXTestTextInjectorBackend final : public TextInjectorBackend {
 public:
  struct Options {
    // Not used: typing never waits for keys the user holds. While the
    // dictation hotkey's modifiers are down, typing and erasing go through
    // accessibility where the field takes it, else as keys with the
    // modifiers released for the run. Kept so that callers that set it build.
    std::chrono::milliseconds modifierWait{1000};
    // How long to wait for the field to show typed keys or backspaces.
    std::chrono::milliseconds settleWait{300};
    // Characters that are not on the keyboard map are typed on spare
    // keycodes, and an application reads a key with the map of the moment it
    // gets to it. A spare is remapped only once the application has shown
    // the text or answered a ping sent after the keys; when neither happens
    // within this bound, typing goes on but the run reports failure.
    std::chrono::milliseconds keymapConfirmWait{2000};
    // How long a field that can be read may take to show typed keys before
    // the typing is reported as failed (a key the application dropped).
    std::chrono::milliseconds readBackWait{3000};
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

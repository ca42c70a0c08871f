#pragma once
// The platform primitives behind TextInjector: trust, the accessibility
// insert, synthetic keystrokes, backspaces, selection collapse, field clearing
// and the identity of the focused element.
//
// Main thread only. Every operation is synchronous and may block the calling
// thread for its waits (the pause after each key pair) and for the bounded
// time-outs of its accessibility queries. Implementations own their display
// and bus connections; callers own nothing they return. Every operation is
// required: a backend that cannot do one must say so through its result, so
// that nothing is skipped silently.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuendrixCore/Support/Expected.h"
#include "QuendrixCore/Typing/InjectionError.h"

namespace quendrix {

class TextInjectorBackend {
 public:
  TextInjectorBackend() = default;
  virtual ~TextInjectorBackend() = default;
  TextInjectorBackend(const TextInjectorBackend&) = delete;
  TextInjectorBackend& operator=(const TextInjectorBackend&) = delete;

  // Whether we may post key events to other applications (and read and write
  // their elements where accessibility is on).
  virtual bool isAccessibilityTrusted() = 0;

  // Inserts `text` at the caret of the focused element through accessibility,
  // leaving the caret after it. Fails with noFocusedElement or
  // unsupportedElement when it cannot; it never puts the text anywhere but at
  // the caret.
  virtual Expected<void, InjectionError> attemptAccessibilityInsert(std::string_view text) = 0;

  // Types each chunk in order, waiting `delaySeconds` after each one (no wait
  // when not greater than 0). Fails with keyboardEventCreationFailed; chunks
  // already typed stay typed. Types nothing into a password field and fails
  // with unsupportedElement.
  virtual Expected<void, InjectionError> postSyntheticKeystrokes(const std::vector<std::string>& chunks,
                                                                 double delaySeconds) = 0;

  // Erases `count` characters (grapheme clusters) before the caret with
  // backspace presses, as many as the application needs for them, waiting
  // `delaySeconds` after each press. Nothing happens for a count below 1.
  // Fails with keyboardEventCreationFailed, also when it cannot tell how the
  // application erases them (it then presses the fewest that any way
  // needs, so that no text before them is erased). Presses nothing in a
  // password field and fails with unsupportedElement.
  virtual Expected<void, InjectionError> postBackspaces(int count, double delaySeconds) = 0;

  // Collapses a non-empty selection of the focused element to its end before
  // the call returns; with nothing selected (or nothing readable) it changes
  // nothing. Never fails.
  virtual void collapseLeftoverSelection() = 0;

  // Empties the focused element, which must be an editable text element.
  // Fails with noFocusedElement, unsupportedElement (not editable), or
  // keyboardEventCreationFailed.
  virtual Expected<void, InjectionError> clearFocusedField() = 0;

  // A text naming the element that has keyboard focus now, equal for the
  // same element across calls; empty when it cannot be told. It may name the
  // window too, as FocusIdentity.h describes (compareFocus compares two).
  virtual std::string focusedElementIdentity() = 0;

  // The text of the focused element before its caret, when it can be read
  // back as typed (a readable text element that is not a password field or
  // a terminal); none otherwise.
  virtual std::optional<std::string> focusedTextBeforeCaret() = 0;
};

}  // namespace quendrix

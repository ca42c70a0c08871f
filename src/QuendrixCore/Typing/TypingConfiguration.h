#pragma once
// How the text injector types: the pause after each synthetic key pair and
// whether the accessibility insert is tried before keystrokes. Immutable value.

namespace quendrix {

struct TypingConfiguration {
  // Seconds to wait after each synthetic key-down/key-up pair of typing and of
  // backspacing; no wait when not greater than 0.
  double interEventDelaySeconds = 0.001;
  // When true, TextInjector::inject tries the accessibility insert first.
  bool preferAccessibility = true;

  static TypingConfiguration defaults() { return {}; }

  friend bool operator==(const TypingConfiguration&, const TypingConfiguration&) = default;
};

}  // namespace quendrix

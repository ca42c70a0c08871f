#pragma once
// The one text-typing service: inserts text where the user's caret is,
// corrects text it typed before, and empties the focused field. It decides
// which way text goes in, what to erase and how to split; the backend does
// the platform work.
//
// Main thread only. Every call is synchronous and holds the calling thread
// for the backend's waits (the pause after each chunk and each backspace).
// Keeps no state between calls; the callers remember what was typed.
//
// Text goes in composed (NFC): an application may erase a combining accent
// with a BackSpace of its own, and a text typed in one form and corrected
// in the other would leave a letter behind. Texts to erase are counted in
// characters, which do not depend on the form.

#include <cstddef>
#include <string_view>

#include "QuendrixCore/Support/Expected.h"
#include "QuendrixCore/Typing/InjectionError.h"
#include "QuendrixCore/Typing/InjectionPath.h"
#include "QuendrixCore/Typing/TextInjectorBackend.h"
#include "QuendrixCore/Typing/TypingConfiguration.h"

namespace quendrix {

class TextInjector {
 public:
  // `backend` is not owned and must outlive the injector.
  TextInjector(TypingConfiguration configuration, TextInjectorBackend& backend)
      : configuration_(configuration), backend_(backend) {}
  TextInjector(const TextInjector&) = delete;
  TextInjector& operator=(const TextInjector&) = delete;

  const TypingConfiguration& configuration() const { return configuration_; }
  TextInjectorBackend& backend() const { return backend_; }

  // Puts `text` at the caret: through accessibility when preferred and
  // possible, else as keystrokes. The empty text does nothing and reports
  // accessibility. Fails with accessibilityNotPermitted, or with what the
  // backend reports other than noFocusedElement and unsupportedElement, which
  // make it type keystrokes instead.
  Expected<InjectionPath, InjectionError> inject(std::string_view text);

  // Turns `previous` (what was typed last, just before the caret) into
  // `replacement`: erases only what follows their common prefix and types the
  // new tail. Always reports syntheticKeystrokes.
  Expected<InjectionPath, InjectionError> replaceLastPartial(std::string_view previous, std::string_view replacement);

  // Erases every character of `previousText` and types `replacement`, for
  // text that comes from outside (a language model's answer). Control
  // characters other than line feed and tab are dropped from both texts
  // first: they were never typed, and they must not be.
  Expected<InjectionPath, InjectionError> eraseAndInject(std::string_view previousText, std::string_view replacement);

  // Empties the focused field. Fails with accessibilityNotPermitted or the
  // backend's error.
  Expected<void, InjectionError> clearFocusedField();

  // The number of characters (grapheme clusters) of `text`.
  static std::size_t graphemeCount(std::string_view text);

 private:
  Expected<void, InjectionError> typeChunked(std::string_view text);

  const TypingConfiguration configuration_;
  TextInjectorBackend& backend_;
};

}  // namespace quendrix

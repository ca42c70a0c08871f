#include "QuendrixCore/Typing/TextInjector.h"

#include <string>

#include "QuendrixCore/Support/Unicode.h"
#include "QuendrixCore/Typing/DictationAXLog.h"
#include "QuendrixCore/Typing/TypingText.h"
#include "QuendrixCore/Typing/UnicodeChunker.h"

namespace quendrix {
namespace {

constexpr std::size_t kQuoteMax = 80;

std::string q(std::string_view text) { return DictationAXLog::q(text, kQuoteMax); }

}  // namespace

std::size_t TextInjector::graphemeCount(std::string_view text) { return text::graphemeCount(text); }

Expected<void, InjectionError> TextInjector::typeChunked(std::string_view text) {
  return backend_.postSyntheticKeystrokes(UnicodeChunker::chunked(text, UnicodeChunker::maxChunkUnits),
                                          configuration_.interEventDelaySeconds);
}

Expected<InjectionPath, InjectionError> TextInjector::inject(std::string_view text) {
  DictationAXLog::write([&] {
    return "TextInjector.inject entry text=" + q(text) +
           " preferAccessibility=" + (configuration_.preferAccessibility ? "true" : "false");
  });
  if (text.empty()) return InjectionPath::accessibility;
  if (!backend_.isAccessibilityTrusted()) {
    DictationAXLog::write([] { return std::string("TextInjector.inject \u2192 accessibilityNotPermitted"); });
    return unexpected(InjectionError::accessibilityNotPermitted);
  }
  const std::string typed = text::canonicallyComposed(text);
  backend_.collapseLeftoverSelection();
  if (configuration_.preferAccessibility) {
    auto inserted = backend_.attemptAccessibilityInsert(typed);
    if (inserted) return InjectionPath::accessibility;
    if (inserted.error() != InjectionError::noFocusedElement && inserted.error() != InjectionError::unsupportedElement) {
      return unexpected(inserted.error());
    }
  }
  if (auto keys = typeChunked(typed); !keys) return unexpected(keys.error());
  return InjectionPath::syntheticKeystrokes;
}

Expected<InjectionPath, InjectionError> TextInjector::replaceLastPartial(std::string_view previous,
                                                                         std::string_view replacementText) {
  const std::string replacement = text::canonicallyComposed(replacementText);
  if (!backend_.isAccessibilityTrusted()) {
    DictationAXLog::write(
        [] { return std::string("TextInjector.replaceLastPartial \u2192 accessibilityNotPermitted"); });
    return unexpected(InjectionError::accessibilityNotPermitted);
  }
  backend_.collapseLeftoverSelection();
  const std::size_t k = typing::commonPrefixCharacters(previous, replacement);
  const std::size_t erase = text::graphemeCount(previous) - k;
  const std::string_view tail = std::string_view(replacement).substr(text::prefixGraphemes(replacement, k).size());
  const std::size_t type = text::graphemeCount(tail);
  DictationAXLog::write([&] {
    return "TextInjector.replaceLastPartial previous=" + q(previous) + " replacement=" + q(replacement) +
           " commonPrefix=" + std::to_string(k) + "g erase=" + std::to_string(erase) +
           " type=" + std::to_string(type);
  });
  if (erase >= 1) {
    auto erased = backend_.postBackspaces(static_cast<int>(erase), configuration_.interEventDelaySeconds);
    if (!erased) return unexpected(erased.error());
  }
  if (!tail.empty()) {
    if (auto typed = typeChunked(tail); !typed) return unexpected(typed.error());
  }
  return InjectionPath::syntheticKeystrokes;
}

Expected<InjectionPath, InjectionError> TextInjector::eraseAndInject(std::string_view previousText,
                                                                     std::string_view replacement) {
  if (!backend_.isAccessibilityTrusted()) {
    DictationAXLog::write(
        [] { return std::string("TextInjector.eraseAndInject \u2192 accessibilityNotPermitted"); });
    return unexpected(InjectionError::accessibilityNotPermitted);
  }
  backend_.collapseLeftoverSelection();
  const std::string previous = typing::withoutControlCharacters(previousText);
  const std::string typed = text::canonicallyComposed(typing::withoutControlCharacters(replacement));
  const std::size_t erase = text::graphemeCount(previous);
  const std::size_t type = text::graphemeCount(typed);
  DictationAXLog::write([&] {
    return "TextInjector.eraseAndInject previous=" + q(previous) + " replacement=" + q(typed) +
           " erase=" + std::to_string(erase) + " type=" + std::to_string(type) +
           " (full erase + retype \u2014 no shared-prefix optimisation)";
  });
  if (erase > 0) {
    auto erased = backend_.postBackspaces(static_cast<int>(erase), configuration_.interEventDelaySeconds);
    if (!erased) return unexpected(erased.error());
  }
  if (!typed.empty()) {
    if (auto done = typeChunked(typed); !done) return unexpected(done.error());
  }
  return InjectionPath::syntheticKeystrokes;
}

Expected<void, InjectionError> TextInjector::clearFocusedField() {
  if (!backend_.isAccessibilityTrusted()) return unexpected(InjectionError::accessibilityNotPermitted);
  return backend_.clearFocusedField();
}

}  // namespace quendrix

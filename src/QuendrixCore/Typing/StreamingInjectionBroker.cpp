#include "QuendrixCore/Typing/StreamingInjectionBroker.h"

#include <cstdio>

#include "QuendrixCore/Support/Unicode.h"
#include "QuendrixCore/Typing/DictationAXLog.h"

namespace quendrix {
namespace {

constexpr std::size_t kQuoteMax = 80;

std::string q(std::string_view text) { return DictationAXLog::q(text, kQuoteMax); }

}  // namespace

std::string StreamingInjectionBroker::trimToLastWordBoundary(std::string_view text) {
  if (text.empty()) return {};
  const auto bounds = text::graphemeBoundaries(text);
  auto isSpace = [&](std::size_t i) {
    // A character is whitespace when its first code point is (a CR LF pair
    // is one character).
    const auto cps = text::toCodePoints(text.substr(bounds[i], bounds[i + 1] - bounds[i]));
    return !cps.empty() && text::isWhitespaceOrNewline(cps.front());
  };
  std::size_t count = bounds.size() - 1;
  const bool endedInWhitespace = isSpace(count - 1);
  while (count > 0 && isSpace(count - 1)) --count;
  if (count == 0) return {};
  for (std::size_t i = count; i-- > 0;) {
    if (isSpace(i)) return std::string(text.substr(0, bounds[i + 1]));
  }
  return endedInWhitespace ? std::string(text.substr(0, bounds[count])) : std::string();
}

bool StreamingInjectionBroker::focusMovedSinceLastPartial(const std::string& current) const {
  return !typedIntoElement_.empty() && !current.empty() && current != typedIntoElement_;
}

Expected<void, InjectionError> StreamingInjectionBroker::runPreFirstInjectAction() {
  if (!preFirstInjectAction_) return {};
  // Spent at the first attempt, whether it works or not.
  PreFirstInjectAction action = std::move(*preFirstInjectAction_);
  preFirstInjectAction_.reset();
  if (!action) return {};
  return action();
}

Expected<PartialOutcome, InjectionError> StreamingInjectionBroker::handlePartial(std::string_view partial,
                                                                                 Clock::time_point now) {
  const std::string trimmed = trimToLastWordBoundary(partial);
  DictationAXLog::write([&] {
    return "broker.handlePartial raw=" + q(partial) + " trimmed=" + q(trimmed) +
           " lastInjectedPartial=" + q(lastInjectedPartial_);
  });
  if (focusLost_) {
    DictationAXLog::write([] { return std::string("broker.handlePartial \u2192 skippedFocusChanged"); });
    return PartialOutcome::skippedFocusChanged();
  }
  if (trimmed == lastInjectedPartial_) {
    DictationAXLog::write([] { return std::string("broker.handlePartial \u2192 skippedNoChange"); });
    return PartialOutcome::skippedNoChange();
  }
  if (lastInjectedAt_) {
    const double elapsed = std::chrono::duration<double>(now - *lastInjectedAt_).count();
    if (debounceInterval_ > elapsed) {
      DictationAXLog::write([&] {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.3f", elapsed);
        return std::string("broker.handlePartial \u2192 skippedDebounced elapsed=") + buffer + "s";
      });
      return PartialOutcome::skippedDebounced();
    }
  }
  // Correcting by backspaces in another element would erase the user's text
  // there: once focus has moved, what was typed stays where it is.
  const std::string element = injector_.backend().focusedElementIdentity();
  if (focusMovedSinceLastPartial(element)) {
    focusLost_ = true;
    lastInjectedPartial_.clear();
    lastInjectedAt_.reset();
    DictationAXLog::write([] { return std::string("broker.handlePartial \u2192 skippedFocusChanged"); });
    return PartialOutcome::skippedFocusChanged();
  }
  if (auto ran = runPreFirstInjectAction(); !ran) return unexpected(ran.error());
  if (auto typed = injector_.replaceLastPartial(lastInjectedPartial_, trimmed); !typed) {
    failedPartial_ = trimmed;
    return unexpected(typed.error());
  }
  failedPartial_.reset();
  lastInjectedPartial_ = trimmed;
  lastInjectedAt_ = now;
  if (!element.empty()) typedIntoElement_ = element;
  DictationAXLog::write([&] { return "broker.handlePartial \u2192 injected text=" + q(trimmed); });
  return PartialOutcome::injected(trimmed);
}

Expected<FinalOutcome, InjectionError> StreamingInjectionBroker::commitFinal(std::string_view finalText) {
  const std::string previous = lastInjectedPartial_;
  DictationAXLog::write(
      [&] { return "broker.commitFinal previous=" + q(previous) + " final=" + q(finalText); });
  std::string onScreen = previous;
  if (!previous.empty() && focusMovedSinceLastPartial(injector_.backend().focusedElementIdentity())) {
    DictationAXLog::write([] { return std::string("broker.commitFinal focus changed: typing the final text whole"); });
    onScreen.clear();
  }
  if (!previous.empty() || !finalText.empty()) {
    if (auto ran = runPreFirstInjectAction(); !ran) return unexpected(ran.error());
  }
  if (auto typed = injector_.replaceLastPartial(onScreen, finalText); !typed) return unexpected(typed.error());
  lastInjectedPartial_.clear();
  lastInjectedAt_.reset();
  return FinalOutcome{previous, std::string(finalText)};
}

std::vector<std::string> StreamingInjectionBroker::possiblyShown() const {
  // A correction erases back to the shared part, then types the new tail:
  // stopped anywhere, the field ends with a prefix of the old or of the new
  // text that is at least as long as the shared part.
  std::vector<std::string> texts;
  const auto oldBounds = text::graphemeBoundaries(lastInjectedPartial_);
  const auto newBounds = text::graphemeBoundaries(*failedPartial_);
  std::size_t shared = 0;
  while (shared + 1 < oldBounds.size() && shared + 1 < newBounds.size() &&
         lastInjectedPartial_.substr(0, oldBounds[shared + 1]) == failedPartial_->substr(0, newBounds[shared + 1])) {
    ++shared;
  }
  for (std::size_t i = shared; i < oldBounds.size(); ++i) texts.push_back(lastInjectedPartial_.substr(0, oldBounds[i]));
  for (std::size_t i = shared + 1; i < newBounds.size(); ++i) texts.push_back(failedPartial_->substr(0, newBounds[i]));
  return texts;
}

Expected<void, InjectionError> StreamingInjectionBroker::discardInjectedPartial() {
  if (!lastInjectedPartial_.empty() && !focusMovedSinceLastPartial(injector_.backend().focusedElementIdentity())) {
    std::string onScreen = lastInjectedPartial_;
    const auto shown = failedPartial_ ? injector_.backend().focusedTextBeforeCaret() : std::nullopt;
    if (shown) {
      onScreen.clear();
      for (const auto& candidate : possiblyShown()) {
        if (candidate.size() > onScreen.size() && shown->ends_with(candidate)) onScreen = candidate;
      }
      DictationAXLog::write([&] {
        return "broker.discardInjectedPartial after a failed correction: the field shows " + q(onScreen);
      });
    }
    if (auto erased = injector_.replaceLastPartial(onScreen, ""); !erased) {
      return unexpected(erased.error());
    }
  }
  lastInjectedPartial_.clear();
  lastInjectedAt_.reset();
  failedPartial_.reset();
  return {};
}

void StreamingInjectionBroker::reset() {
  lastInjectedPartial_.clear();
  lastInjectedAt_.reset();
  failedPartial_.reset();
}

}  // namespace quendrix

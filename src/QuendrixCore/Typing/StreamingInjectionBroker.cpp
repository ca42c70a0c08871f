#include "QuendrixCore/Typing/StreamingInjectionBroker.h"

#include <cstdio>
#include <thread>

#include "QuendrixCore/Support/Unicode.h"
#include "QuendrixCore/Typing/DictationAXLog.h"

namespace quendrix {
namespace {

constexpr std::size_t kQuoteMax = 80;
// How long the field may take to show what was typed before the difference
// counts, and how often it is read meanwhile.
constexpr std::chrono::milliseconds kShowWait{500};
constexpr std::chrono::milliseconds kShowPoll{10};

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

FocusComparison StreamingInjectionBroker::focusSinceLastPartial(const std::string& current) const {
  if (typedIntoElement_.empty()) return FocusComparison::unknown;
  return compareFocus(typedIntoElement_, current);
}

bool StreamingInjectionBroker::fieldMayBeReadableNow() {
  // Where only a window was known (a keyboard grab hid its element, or the
  // application is not on the bus), an element of that window that shows
  // later may be a field that can be read. An element that was found and
  // could not be read, or a focus that could not be told at all, stays as
  // it was decided.
  if (unreadableIn_.empty() || namesElement(unreadableIn_)) return false;
  const std::string now = injector_.backend().focusedElementIdentity();
  return now != unreadableIn_ && namesElement(now) && compareFocus(unreadableIn_, now) == FocusComparison::same;
}

Expected<void, InjectionError> StreamingInjectionBroker::runPreFirstInjectAction() {
  if (!preFirstInjectAction_) return {};
  // Spent at the first attempt, whether it works or not.
  PreFirstInjectAction action = std::move(*preFirstInjectAction_);
  preFirstInjectAction_.reset();
  if (!action) return {};
  return action();
}

bool StreamingInjectionBroker::remnantOfFailedCorrection(std::string_view shown) const {
  // The correction erased back to what the texts share and typed the new
  // tail, and may have stopped anywhere or lost keys on the way: the field
  // shows some of the old text, then some of the new text's characters in
  // order. Anything else is text the broker did not type.
  const std::u32string old = text::toCodePoints(lastInjectedPartial_);
  const std::u32string fresh = text::toCodePoints(failedPartial_.value_or(""));
  const std::u32string seen = text::toCodePoints(shown);
  std::size_t oldPrefix = 0;
  while (oldPrefix < seen.size() && oldPrefix < old.size() && seen[oldPrefix] == old[oldPrefix]) ++oldPrefix;
  for (std::size_t split = oldPrefix + 1; split-- > 0;) {
    std::size_t j = 0;
    std::size_t i = split;
    for (; i < seen.size(); ++i, ++j) {
      while (j < fresh.size() && fresh[j] != seen[i]) ++j;
      if (j == fresh.size()) break;
    }
    if (i == seen.size()) return true;
  }
  return false;
}

std::optional<std::string> StreamingInjectionBroker::typedTextShown() {
  if (!textBefore_) return std::string();  // nothing was typed live
  const auto shown = injector_.backend().focusedTextBeforeCaret();
  if (!shown) {
    // Unreadable for a moment: what the last step was seen to leave is
    // there, unless that step failed.
    if (failedPartial_) return std::nullopt;
    return lastInjectedPartial_;
  }
  if (!shown->starts_with(*textBefore_)) return std::nullopt;
  std::string tail = shown->substr(textBefore_->size());
  if (failedPartial_ ? !remnantOfFailedCorrection(tail) : tail != lastInjectedPartial_) return std::nullopt;
  return tail;
}

Expected<std::string, InjectionError> StreamingInjectionBroker::typedTextShownOrRefuse(std::string_view caller) {
  if (auto shown = typedTextShown()) return std::move(*shown);
  DictationAXLog::write([&] {
    return std::string(caller) + " the field shows text that was not typed here: nothing is erased";
  });
  return unexpected(InjectionError::keyboardEventCreationFailed);
}

bool StreamingInjectionBroker::fieldShows(std::string_view typed) {
  if (!textBefore_) return true;
  const std::string expected = *textBefore_ + std::string(typed);
  // The field may take a moment to show the last keys.
  const auto deadline = Clock::now() + kShowWait;
  for (;;) {
    const auto shown = injector_.backend().focusedTextBeforeCaret();
    if (!shown || *shown == expected) return true;
    if (Clock::now() >= deadline) {
      DictationAXLog::write([&] {
        return "broker: the field does not show what was typed expected=" + q(typed) +
               " shown=" + q(shown->starts_with(*textBefore_) ? shown->substr(textBefore_->size()) : *shown);
      });
      return false;
    }
    std::this_thread::sleep_for(kShowPoll);
  }
}

Expected<PartialOutcome, InjectionError> StreamingInjectionBroker::handlePartial(std::string_view partial,
                                                                                 Clock::time_point now) {
  const std::string trimmed = text::canonicallyComposed(trimToLastWordBoundary(partial));
  DictationAXLog::write([&] {
    return "broker.handlePartial raw=" + q(partial) + " trimmed=" + q(trimmed) +
           " lastInjectedPartial=" + q(lastInjectedPartial_);
  });
  if (focusLost_) {
    DictationAXLog::write([] { return std::string("broker.handlePartial \u2192 skippedFocusChanged"); });
    return PartialOutcome::skippedFocusChanged();
  }
  if (finalOnly_) {
    if (!fieldMayBeReadableNow()) {
      DictationAXLog::write([] { return std::string("broker.handlePartial \u2192 skippedUnreadable"); });
      return PartialOutcome::skippedUnreadable();
    }
    DictationAXLog::write([] {
      return std::string("broker.handlePartial an element of the window shows now: reading its field again");
    });
    finalOnly_ = false;
    unreadableIn_.clear();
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
  switch (focusSinceLastPartial(element)) {
    case FocusComparison::moved:
      focusLost_ = true;
      lastInjectedPartial_.clear();
      lastInjectedAt_.reset();
      DictationAXLog::write([] { return std::string("broker.handlePartial \u2192 skippedFocusChanged"); });
      return PartialOutcome::skippedFocusChanged();
    case FocusComparison::elementHidden:
      // A keyboard grab holds the focus for a moment: keys now would go to
      // the grab, not the field. A later partial types once it shows again.
      DictationAXLog::write([] { return std::string("broker.handlePartial \u2192 heldFocusHidden"); });
      return PartialOutcome::heldFocusHidden();
    case FocusComparison::same:
    case FocusComparison::unknown:
      break;
  }
  std::string onScreen;
  if (!textBefore_) {
    // A field that cannot be read back would get its corrections blind: it
    // gets the final text alone.
    auto before = injector_.backend().focusedTextBeforeCaret();
    if (before && preFirstInjectAction_) {
      if (auto ran = runPreFirstInjectAction(); !ran) return unexpected(ran.error());
      before = injector_.backend().focusedTextBeforeCaret();
    }
    if (!before) {
      finalOnly_ = true;
      unreadableIn_ = element;
      DictationAXLog::write([] {
        return std::string("broker.handlePartial \u2192 skippedUnreadable (the field cannot be read back: the final "
                           "text is typed alone)");
      });
      return PartialOutcome::skippedUnreadable();
    }
    textBefore_ = std::move(*before);
  } else {
    auto shown = typedTextShownOrRefuse("broker.handlePartial");
    if (!shown) return unexpected(shown.error());
    onScreen = std::move(*shown);
  }
  auto typed = injector_.replaceLastPartial(onScreen, trimmed);
  if (!typed || !fieldShows(trimmed)) {
    lastInjectedPartial_ = onScreen;
    failedPartial_ = trimmed;
    return unexpected(typed ? InjectionError::keyboardEventCreationFailed : typed.error());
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
  const std::string final = text::canonicallyComposed(finalText);
  DictationAXLog::write(
      [&] { return "broker.commitFinal previous=" + q(previous) + " final=" + q(finalText); });
  std::string onScreen;
  bool checked = false;
  const FocusComparison focus =
      textBefore_ ? focusSinceLastPartial(injector_.backend().focusedElementIdentity()) : FocusComparison::unknown;
  if (focus == FocusComparison::elementHidden) {
    DictationAXLog::write([] { return std::string("broker.commitFinal the field is hidden: nothing is typed"); });
    return unexpected(InjectionError::noFocusedElement);
  }
  if (focus == FocusComparison::moved) {
    DictationAXLog::write([] { return std::string("broker.commitFinal focus changed: typing the final text whole"); });
  } else if (textBefore_) {
    auto shown = typedTextShownOrRefuse("broker.commitFinal");
    if (!shown) return unexpected(shown.error());
    onScreen = std::move(*shown);
    checked = true;
  }
  if (!previous.empty() || !final.empty()) {
    if (auto ran = runPreFirstInjectAction(); !ran) return unexpected(ran.error());
  }
  if (auto typed = injector_.replaceLastPartial(onScreen, final); !typed) return unexpected(typed.error());
  if (checked && !fieldShows(final)) return unexpected(InjectionError::keyboardEventCreationFailed);
  reset();
  return FinalOutcome{previous, final};
}

Expected<void, InjectionError> StreamingInjectionBroker::discardInjectedPartial() {
  const FocusComparison focus =
      textBefore_ ? focusSinceLastPartial(injector_.backend().focusedElementIdentity()) : FocusComparison::unknown;
  if (focus == FocusComparison::elementHidden) {
    DictationAXLog::write(
        [] { return std::string("broker.discardInjectedPartial the field is hidden: nothing is erased"); });
    return unexpected(InjectionError::noFocusedElement);
  }
  if (textBefore_ && focus != FocusComparison::moved) {
    auto shown = typedTextShownOrRefuse("broker.discardInjectedPartial");
    if (!shown) return unexpected(shown.error());
    if (failedPartial_) {
      DictationAXLog::write(
          [&] { return "broker.discardInjectedPartial after a failed correction: the field shows " + q(*shown); });
    }
    if (!shown->empty()) {
      if (auto erased = injector_.replaceLastPartial(*shown, ""); !erased) return unexpected(erased.error());
      if (!fieldShows("")) return unexpected(InjectionError::keyboardEventCreationFailed);
    }
  }
  reset();
  return {};
}

void StreamingInjectionBroker::reset() {
  lastInjectedPartial_.clear();
  lastInjectedAt_.reset();
  failedPartial_.reset();
  textBefore_.reset();
}

}  // namespace quendrix

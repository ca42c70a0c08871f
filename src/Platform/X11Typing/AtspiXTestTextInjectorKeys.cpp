#include <unistd.h>

#include <set>

#include "AtspiXTestTextInjectorBackendImpl.h"
#include "QuendrixCore/Support/Unicode.h"
#include "Platform/Processes/ProcessActivity.h"
#include "Platform/Processes/TerminalLineEditing.h"

namespace quendrix {

using atspitext::ToolkitTextUnits;
using namespace x11typing::injector;

namespace {

constexpr std::chrono::milliseconds kUnconfirmablePause{250};

}  // namespace

Expected<std::optional<TextSnapshot>, InjectionError> AtspiXTestTextInjectorBackend::Impl::typeChunks(
    const std::vector<std::string>& chunks, double delay, const FocusedElement* element,
    const std::optional<TextSnapshot>& before, bool terminal, std::optional<unsigned long> window) {
  std::u32string keys;
  std::vector<bool> endsChunk;
  for (const auto& chunk : chunks) {
    const auto codePoints = text::toCodePoints(chunk);
    for (std::size_t i = 0; i < codePoints.size(); ++i) {
      keys.push_back(codePoints[i]);
      endsChunk.push_back(i + 1 == codePoints.size());
    }
  }
  if (!keyboard.beginRun()) return unexpected(InjectionError::keyboardEventCreationFailed);
  std::u32string typedSoFar;
  // An empty editable element of a web page holds one empty line (a line
  // break to put the caret on), which the first key typed into it replaces.
  const bool emptyWebLine = element && before && before->text == "\n" && before->caret == 0 &&
                            (element->toolkit() == "Chromium" || element->toolkit() == "Gecko");
  // Whether the field shows `typed` at the caret it had before, which is how
  // it must read once the application has processed the keys.
  auto shows = [&](const TextSnapshot& now, const std::string& typed) {
    const std::size_t at = element->units().byteIndex(before->text, static_cast<std::size_t>(before->caret));
    const std::string expected = shownText(before->text.substr(0, at) + typed + before->text.substr(at));
    const std::string seen = shownText(now.text);
    if (terminal) return withoutWraps(seen) == withoutWraps(expected);
    return seen == expected || (emptyWebLine && !typed.empty() && seen == shownText(typed));
  };
  auto shown = [&]() -> bool {
    if (!element || !before) return false;
    auto now = element->read();
    return now && shows(*now, text::fromCodePoints(typedSoFar));
  };
  auto fail = [&] {
    keyboard.endRun(shown);
    return unexpected(InjectionError::keyboardEventCreationFailed);
  };
  // Keys go to whatever has focus when the application reads them: once
  // the focus leaves the window the operation began in, the rest is not
  // typed. Checked before each batch (a wait for spare keycodes may take a
  // while) and after each chunk, by window only: an application may replace
  // the focused element as it takes the text (a word processor's new
  // paragraph after a line feed).
  auto focusStayed = [&] { return keyboard.focusedWindow() == window; };
  auto focusMoved = [&] {
    DictationAXLog::write([&] {
      return "postSyntheticKeystrokes focus moved: the rest is not typed typed=" +
             q(text::fromCodePoints(typedSoFar));
    });
    keyboard.endRun({});
    return unexpected(InjectionError::focusMoved);
  };
  std::size_t i = 0;
  bool waited = false;
  bool unconfirmed = false;
  while (i < keys.size()) {
    const std::size_t ready = keyboard.mapAhead(std::u32string_view(keys).substr(i));
    if (ready == 0) {
      if (waited) return fail();  // no spare keycode at all
      keyboard.flush();
      if (!element && !lastLookupAccessible && !keyboard.answersPings()) {
        // Nothing in the application confirms what it read (a terminal,
        // not on the accessibility bus, that answers no ping): it has read
        // its keys once its process waits for input again. (One on the
        // bus whose element could not be found may be hung: it gets the
        // bound.)
        if (!keyboard.assumeProcessedAfter(kUnconfirmablePause)) unconfirmed = true;
      } else if (!keyboard.awaitProcessed(shown) && !terminal) {
        // The bound passed: the spares are reused all the same, but nothing
        // confirms the application read the keys before: say so.
        unconfirmed = true;
        DictationAXLog::write([&] {
          return "postSyntheticKeystrokes unconfirmed: the application did not show it read the keys typed so far "
                 "typed=" + q(text::fromCodePoints(typedSoFar));
        });
      }
      waited = true;
      continue;
    }
    waited = false;
    if (!focusStayed()) return focusMoved();
    for (const std::size_t end = i + ready; i < end; ++i) {
      // A toolkit may take a character beyond the first plane of Unicode
      // (an emoji) by another way than the keys before it, and put it
      // ahead of them (LibreOffice typed "😀ab" for "a😀b"): where the
      // application can say so, it has read the keys before first.
      // A ping is no proof here: LibreOffice answers it while a zero-width
      // joiner it read is still on its way to the document.
      if (keys[i] > 0xFFFF && !typedSoFar.empty()) {
        if (element && before) {
          keyboard.flush();
          const std::string sofar = text::fromCodePoints(typedSoFar);
          auto seen = settle(*element, options.readBackWait, readBackCap(options.readBackWait, typedSoFar.size()),
                             [&](const TextSnapshot& s) { return shows(s, sofar); });
          if (!seen || !shows(*seen, sofar)) unconfirmed = true;
        } else if (keyboard.answersPings() && !keyboard.awaitAllProcessed({}) && !terminal) {
          // (A terminal's ping answer says nothing of what its program
          // read: the wait keeps the order, an unanswered ping fails nothing.)
          unconfirmed = true;
        }
      }
      if (!keyboard.typeCodePoint(keys[i])) return fail();
      const char32_t c = keys[i];
      if (c == U'\n' || c == U'\t' || !(c < 0x20 || (c >= 0x7F && c <= 0x9F))) typedSoFar.push_back(c);
      if (endsChunk[i]) {
        keyboard.flush();
        sleepSeconds(delay);
        if (i + 1 < keys.size() && !focusStayed()) return focusMoved();
      }
    }
  }
  keyboard.flush();
  std::optional<TextSnapshot> last = before;
  const std::string typed = text::fromCodePoints(typedSoFar);
  // A field that can be read says what arrived: an application may drop a
  // key (KWrite drops emoji), and one that shows the text has read every
  // key whatever the pings said. A line break may end the field's text
  // (a paragraph of a document), so such text is not checked.
  const bool checkable = element && before && typed.find('\n') == std::string::npos;
  if (element && before) {
    const auto idle = checkable ? std::max(options.settleWait, options.readBackWait) : options.settleWait;
    // A field may show nothing new for seconds and then many keys at once:
    // a busy browser's page works through its backlog of keys before the
    // window, which answers for the field, hears of any. While the
    // application is busy, it may still be taking them.
    last = settleWhileWorking(*element, idle, [&] { return checkable && applicationBusy(); },
                              readBackCap(idle, keys.size()),
                              [&](const TextSnapshot& s) { return shows(s, typed); });
  }
  const bool ended = keyboard.endRun(shown);
  if (checkable) {
    if (last && shows(*last, typed)) return last;
    if (last) {
      DictationAXLog::write([&] {
        const std::size_t at = element->units().byteIndex(before->text, static_cast<std::size_t>(before->caret));
        const std::string now = shownText(last->text);
        return "postSyntheticKeystrokes read-back differs: typed=" + q(typed) +
               " field from the caret=" + q(now.substr(std::min(at, now.size())));
      });
      return unexpected(InjectionError::keyboardEventCreationFailed);
    }
  }
  if ((!ended && !terminal) || unconfirmed) {
    // Nothing confirmed the keys while they went in (an application that
    // stalled): a field that now shows them before its caret has read
    // them all.
    auto showsBeforeCaret = [&](const TextSnapshot& s) {
      const std::size_t caret = element->units().byteIndex(s.text, static_cast<std::size_t>(s.caret));
      const std::string shown = shownText(s.text.substr(0, caret));
      return terminal ? withoutWraps(shown).ends_with(withoutWraps(shownText(typed)))
                      : shown.ends_with(shownText(typed));
    };
    const bool arrived = element && !typed.empty() && typed.find('\n') == std::string::npos && [&] {
      auto seen = settle(*element, options.readBackWait, readBackCap(options.readBackWait, keys.size()),
                         showsBeforeCaret);
      return seen && showsBeforeCaret(*seen);
    }();
    if (!arrived) return unexpected(InjectionError::keyboardEventCreationFailed);
  }
  return last;
}

void AtspiXTestTextInjectorBackend::Impl::lookForUserKeysBefore(std::optional<unsigned long> window) {
  if (!window) return;
  if (userKeys.watched() != *window) {
    userKeys.watch(*window);
    return;
  }
  if (userTypedSinceLastLook("postSyntheticKeystrokes")) typedTail.forget();
}

bool AtspiXTestTextInjectorBackend::Impl::userTypedSinceLastLook(const char* operation) {
  // The look happens when the tail is used, not on a timer: every key of
  // ours has been processed by then (each run ends with a round trip), and
  // the server has sent every press that came before it.
  if (!userKeys.pressedSinceLastLook()) return false;
  DictationAXLog::write([&] {
    return std::string(operation) +
           (userKeys.available() ? ": keys we did not send reached the window; what we typed there as keys is not "
                                   "known any more"
                                 : ": the user's keys cannot be watched (no XInput 2.1); what we typed there as keys "
                                   "counts as not known");
  });
  return true;
}

std::optional<std::size_t> AtspiXTestTextInjectorBackend::Impl::pressesForTyped(
    int count, bool terminal, const std::shared_ptr<FocusedElement>& element, bool* exact) {
  *exact = true;
  if (userTypedSinceLastLook("postBackspaces")) typedTail.forget();
  const auto last = typedTail.last(keyTarget(), static_cast<std::size_t>(count), terminal);
  if (!last) return std::nullopt;
  const std::string& erased = *last;
  typedTail.drop(static_cast<std::size_t>(count));
  if (!terminal) {
    const ToolkitTextUnits units = element ? element->units() : ToolkitTextUnits{};
    return units.backSpacePresses(erased, static_cast<std::size_t>(count));
  }
  const auto erase = processes::terminalErase(keyboard.focusedProcess().value_or(0), erased);
  *exact = erase.exact;
  DictationAXLog::write([&] {
    return "postBackspaces terminal erases by" + erase.ways + (*exact ? "" : " (they differ: the fewest presses)");
  });
  return erase.presses;
}

bool AtspiXTestTextInjectorBackend::Impl::applicationBusy() {
  const pid_t application = keyboard.focusedProcess().value_or(0);
  return application != ::getpid() && processes::anyBusyAmong(application);
}

bool AtspiXTestTextInjectorBackend::Impl::clearsByKeys(const FocusedElement& element) {
  static const std::set<std::string> kDocumentsWithoutText = {"abiword"};
  if (element.isPasswordField() || element.isTerminal()) return false;
  return element.takesKeys() || kDocumentsWithoutText.count(element.applicationName()) > 0;
}

Expected<void, InjectionError> AtspiXTestTextInjectorBackend::Impl::clearByKeys(const FocusedElement& element,
                                                                                std::optional<unsigned long> window) {
  DictationAXLog::write([&] { return "clearFocusedField by keys role=" + element.roleSignature(); });
  if (!keyboard.beginRun()) return unexpected(InjectionError::keyboardEventCreationFailed);
  if (keyboard.focusedWindow() != window) {
    keyboard.endRun({});
    return unexpected(InjectionError::focusMoved);
  }
  const bool sent = keyboard.pressSelectAll() && keyboard.pressBackSpace();
  keyboard.flush();
  keyboard.endRun({});
  if (!sent) return unexpected(InjectionError::keyboardEventCreationFailed);
  // A field that can be read shows whether it is empty now (an editable
  // web element keeps an empty line).
  if (!element.hasText()) return {};
  auto empty = [](const TextSnapshot& s) { return withoutWraps(shownText(s.text)).empty(); };
  auto after = settle(element, options.readBackWait, readBackCap(options.readBackWait, 2), empty);
  DictationAXLog::write([&] { return "clearFocusedField by keys POST sel=" + fmtRange(after); });
  if (!after || !empty(*after)) return unexpected(InjectionError::unsupportedElement);
  return {};
}

bool AtspiXTestTextInjectorBackend::Impl::editsThroughAccessibility(
    const std::shared_ptr<FocusedElement>& element, const std::optional<TextSnapshot>& before) {
  return element && before && !before->selection && keyboard.userModifiersHeld() && editor.takesEdits(*element);
}

}  // namespace quendrix

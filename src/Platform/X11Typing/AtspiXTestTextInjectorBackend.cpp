#include "AtspiXTestTextInjectorBackend.h"

#include <sstream>

#include "AtspiXTestTextInjectorBackendImpl.h"
#include "QuendrixCore/Support/Unicode.h"
#include "QuendrixCore/Typing/UnicodeChunker.h"

namespace quendrix {

using namespace x11typing::injector;
using x11typing::XTestKeyboard;

namespace {

constexpr std::chrono::milliseconds kPacedBackSpaceGap{20};

}  // namespace

AtspiXTestTextInjectorBackend::AtspiXTestTextInjectorBackend(Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->keyboard.setConfirmWait(options.keymapConfirmWait);
  impl_->keyboard.setPressObserver([impl = impl_.get()](unsigned char keycode) { impl->userKeys.sent(keycode); });
}

AtspiXTestTextInjectorBackend::~AtspiXTestTextInjectorBackend() = default;

bool AtspiXTestTextInjectorBackend::isAccessibilityTrusted() { return impl_->keyboard.available(); }

std::string AtspiXTestTextInjectorBackend::focusedElementIdentity() {
  // The X window with the input focus, and the element in it where the bus
  // shows one ("WINDOW|ELEMENT"). An application that is not on the bus, or
  // answered with no focused text element (also while a keyboard grab holds
  // the focus: the element is not focused then), is told by its window alone.
  auto element = impl_->focused();
  // An accessible application that did not answer in time (or is being
  // skipped as hung) says nothing about which element has focus: unknown,
  // never a different identity.
  if (!element && impl_->lastLookupAccessible && impl_->lastLookupUnanswered) return {};
  std::string window;
  if (auto focused = impl_->keyboard.focusedWindow()) {
    std::ostringstream id;
    id << "x11:0x" << std::hex << *focused;
    window = id.str();
  }
  if (!element) return window;
  return window.empty() ? element->identity() : window + "|" + element->identity();
}

std::optional<std::string> AtspiXTestTextInjectorBackend::focusedTextBeforeCaret() {
  auto element = impl_->focused();
  if (!element) return std::nullopt;
  auto text = impl_->editor.textBeforeCaret(*element);
  if (!text) return std::nullopt;
  return shownText(*text);
}

void AtspiXTestTextInjectorBackend::collapseLeftoverSelection() {
  impl_->beginOperation();
  auto element = impl_->focused();
  auto before = impl_->readOf(element);
  DictationAXLog::write(
      [&] { return "collapseLeftoverSelection PRE role=" + impl_->roleOf(element) + " sel=" + fmtRange(before); });
  if (!element || !before || !before->selection) return;
  auto after = impl_->editor.collapse(*element, before);
  DictationAXLog::write([&] { return "collapseLeftoverSelection POST sel=" + fmtRange(after); });
}

Expected<void, InjectionError> AtspiXTestTextInjectorBackend::attemptAccessibilityInsert(std::string_view text) {
  const auto window = impl_->targetWindow();
  auto element = impl_->focused();
  if (impl_->keyboard.focusedWindow() != window) {
    DictationAXLog::write([] { return std::string("attemptAccessibilityInsert \u2192 focusMoved"); });
    return unexpected(InjectionError::focusMoved);
  }
  if (!element) {
    DictationAXLog::write([] { return std::string("attemptAccessibilityInsert \u2192 noFocusedElement"); });
    return unexpected(InjectionError::noFocusedElement);
  }
  // A refusal leaves the field as it was, so the keystrokes that follow do
  // not double the text.
  return impl_->editor.insertAtCaret(*element, text);
}

Expected<void, InjectionError> AtspiXTestTextInjectorBackend::postSyntheticKeystrokes(
    const std::vector<std::string>& chunks, double delaySeconds) {
  const auto window = impl_->targetWindow();
  impl_->inOperation = false;  // the last step of an edit
  auto element = impl_->focused();
  if (impl_->editor.refusesInput(element.get(), "postSyntheticKeystrokes")) return unexpected(InjectionError::unsupportedElement);
  auto before = impl_->readOf(element);
  std::string joined;
  for (const auto& chunk : chunks) joined += chunk;
  DictationAXLog::write([&] {
    return "postSyntheticKeystrokes PRE role=" + impl_->roleOf(element) + " sel=" + fmtRange(before) +
           " chunks=" + std::to_string(chunks.size()) + " totalLen=" + std::to_string(text::graphemeCount(joined)) +
           " preview=" + q(joined);
  });
  std::optional<TextSnapshot> after = before;
  if (!chunks.empty() && impl_->editsThroughAccessibility(element, before) &&
      impl_->editor.replaceBeforeCaret(*element, *before, before->caret, joined)) {
    after = element->read();
    DictationAXLog::write([&] { return "postSyntheticKeystrokes through accessibility POST sel=" + fmtRange(after); });
    return {};
  }
  if (!chunks.empty()) {
    impl_->lookForUserKeysBefore(window);
    auto typed = impl_->typeChunks(chunks, delaySeconds, element.get(), before, impl_->isTerminal(element), window);
    if (!typed) {
      // What arrived of it is not known: a later erase by keys refuses
      // rather than guess.
      impl_->typedTail.forget();
      return unexpected(typed.error());
    }
    // Keys the user pressed there while ours went in are mixed with ours.
    if (impl_->userTypedSinceLastLook("postSyntheticKeystrokes")) {
      impl_->typedTail.forget();
    } else {
      impl_->typedTail.remember(impl_->keyTarget(), joined);
    }
    if (typed.value()) after = typed.value();
  }
  DictationAXLog::write([&] { return "postSyntheticKeystrokes POST sel=" + fmtRange(after); });
  return {};
}

Expected<void, InjectionError> AtspiXTestTextInjectorBackend::postBackspaces(int count, double delaySeconds) {
  if (count <= 0) return {};
  const auto window = impl_->targetWindow();
  auto element = impl_->focused();
  if (impl_->editor.refusesInput(element.get(), "postBackspaces")) return unexpected(InjectionError::unsupportedElement);
  auto before = impl_->readOf(element);
  // GTK erases a whole character per BackSpace, Qt one code point: count the
  // presses from what the field holds before its caret, or, where it cannot
  // be read, from what was typed into it.
  std::size_t presses = static_cast<std::size_t>(count);
  std::string remaining;
  bool exact = true;
  const bool terminal = impl_->isTerminal(element);
  if (before && !before->selection) {
    const auto units = element->units();
    const std::string beforeCaret =
        shownText(before->text.substr(0, units.byteIndex(before->text, static_cast<std::size_t>(before->caret))));
    const auto bounds = text::graphemeBoundaries(beforeCaret);
    const std::size_t keep = bounds.size() - 1 > static_cast<std::size_t>(count) ? bounds.size() - 1 - count : 0;
    remaining = beforeCaret.substr(0, bounds[keep]);
    presses = units.backSpacePresses(beforeCaret, static_cast<std::size_t>(count));
  } else if (!before) {
    const auto counted = impl_->pressesForTyped(count, terminal, element, &exact);
    if (!counted) return unexpected(InjectionError::keyboardEventCreationFailed);
    presses = *counted;
  }
  DictationAXLog::write([&] {
    return "postBackspaces PRE role=" + impl_->roleOf(element) + (terminal ? " terminal" : "") +
           " sel=" + fmtRange(before) + " count=" + std::to_string(count) + " presses=" + std::to_string(presses);
  });
  if (before && !before->selection && shownText(before->text) == before->text &&
      impl_->editsThroughAccessibility(element, before)) {
    const int start = static_cast<int>(element->units().offsetLength(remaining));
    if (impl_->editor.replaceBeforeCaret(*element, *before, start, "")) {
      DictationAXLog::write(
          [&] { return "postBackspaces through accessibility POST sel=" + fmtRange(element->read()); });
      return {};
    }
  }
  XTestKeyboard& keyboard = impl_->keyboard;
  if (!keyboard.beginRun()) return unexpected(InjectionError::keyboardEventCreationFailed);
  // An application that loses BackSpaces that come while it is busy with
  // the one before gets each once it has read the last and had a moment
  // for it (measured in AbiWord: 1 lost of 3 runs of 40 at 5 ms after the
  // ping's answer, none of 7 at 10 ms).
  const bool paced = element && element->units().losesBackSpaceRuns;
  for (std::size_t i = 0; i < presses; ++i) {
    // The focus is checked before the first press and after every batch of
    // presses as long as a chunk of typed text: BackSpaces that reach
    // another window erase its text.
    if (i % UnicodeChunker::maxChunkUnits == 0 && keyboard.focusedWindow() != window) {
      keyboard.endRun({});
      DictationAXLog::write([&] {
        return "postBackspaces focus moved: " + std::to_string(presses - i) + " presses not sent";
      });
      return unexpected(InjectionError::focusMoved);
    }
    if (!keyboard.pressBackSpace()) {
      keyboard.endRun({});
      return unexpected(InjectionError::keyboardEventCreationFailed);
    }
    keyboard.flush();
    if (paced) {
      // Once it answers a ping sent after the press, it has read it.
      if (keyboard.answersPings()) keyboard.awaitAllProcessed({});
      std::this_thread::sleep_for(kPacedBackSpaceGap);
    }
    sleepSeconds(delaySeconds);
  }
  keyboard.endRun({});
  std::optional<TextSnapshot> after = before;
  if (element && before && !before->selection) {
    const auto units = element->units();
    const std::string expected =
        shownText(remaining + before->text.substr(units.byteIndex(before->text, static_cast<std::size_t>(before->caret))));
    // What follows is typed at the caret the field shows: wait until it
    // shows every BackSpace. A busy browser takes them in its page's process
    // and answers for the field from its window's, where they show late,
    // and only as often as the page gets to run.
    const auto idle = impl_->options.readBackWait;
    after = settleWhileWorking(*element, idle, [&] { return impl_->applicationBusy(); }, readBackCap(idle, presses),
                               [&](const TextSnapshot& s) { return shownText(s.text) == expected; });
  }
  DictationAXLog::write([&] { return "postBackspaces POST sel=" + fmtRange(after); });
  // Where the terminal's programs erase differently, what is left is not
  // known: the fewest presses kept the text before ours.
  if (!exact) return unexpected(InjectionError::keyboardEventCreationFailed);
  return {};
}

Expected<void, InjectionError> AtspiXTestTextInjectorBackend::clearFocusedField() {
  const auto window = impl_->keyboard.focusedWindow();
  auto element = impl_->focused();
  if (!element) return unexpected(InjectionError::noFocusedElement);
  auto cleared = impl_->editor.clear(*element);
  if (cleared || !impl_->clearsByKeys(*element)) return cleared;
  return impl_->clearByKeys(*element, window);
}

}  // namespace quendrix

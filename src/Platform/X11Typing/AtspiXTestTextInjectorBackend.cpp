#include "AtspiXTestTextInjectorBackend.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <thread>

#include "AtspiFocusedText.h"
#include "QuendrixCore/Support/Unicode.h"
#include "QuendrixCore/Typing/DictationAXLog.h"
#include "XTestKeyboard.h"

namespace quendrix {

using x11typing::AtspiConnection;
using x11typing::FocusedElement;
using x11typing::TextSnapshot;
using x11typing::XTestKeyboard;

namespace {

constexpr std::size_t kQuoteMax = 80;
constexpr std::chrono::milliseconds kSettlePoll{5};
constexpr std::chrono::seconds kUnresponsivePause{10};

std::string q(std::string_view text) { return DictationAXLog::q(text, kQuoteMax); }

// "(location,length)" of the selection, or of the caret when nothing is
// selected; "nil" when the field could not be read.
std::string fmtRange(const std::optional<TextSnapshot>& snapshot) {
  if (!snapshot) return "nil";
  const int start = snapshot->selection ? snapshot->selection->start : snapshot->caret;
  const int length = snapshot->selection ? snapshot->selection->end - snapshot->selection->start : 0;
  return "(" + std::to_string(start) + "," + std::to_string(length) + ")";
}

void sleepSeconds(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Polls the field until `done` holds for what it reads, or `limit` passes.
template <class Done>
std::optional<TextSnapshot> settle(const FocusedElement& element, std::chrono::milliseconds limit, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto snapshot = element.read();
    if (!snapshot || done(*snapshot) || std::chrono::steady_clock::now() >= deadline) return snapshot;
    std::this_thread::sleep_for(kSettlePoll);
  }
}

}  // namespace

struct AtspiXTestTextInjectorBackend::Impl {
  Options options;
  XTestKeyboard keyboard;

  // The focused element of the application that owns the X input focus.
  // Matching by process keeps us from finding the field that another
  // application marked focused a moment before the switch.
  std::unique_ptr<FocusedElement> focused() {
    lastLookupUnanswered = false;
    auto pid = keyboard.focusedProcess();
    // Our own windows answer accessibility requests on the thread that would
    // be blocked waiting for them: type into them with keys.
    if (!pid || *pid == ::getpid()) return nullptr;
    // An application that let the search run into the time-out is left
    // alone for a while, so one hung window costs one wait, not one per
    // operation; its text goes in as keys, which it reads when it wakes.
    const auto now = std::chrono::steady_clock::now();
    auto skipped = unresponsiveUntil.find(*pid);
    if (skipped != unresponsiveUntil.end()) {
      if (now < skipped->second) {
        lastLookupUnanswered = true;
        return nullptr;
      }
      unresponsiveUntil.erase(skipped);
    }
    bool timedOut = false;
    auto element = AtspiConnection::focusedElement(pid, &timedOut);
    if (timedOut) unresponsiveUntil[*pid] = std::chrono::steady_clock::now() + kUnresponsivePause;
    lastLookupUnanswered = timedOut;
    return element;
  }

  std::map<pid_t, std::chrono::steady_clock::time_point> unresponsiveUntil;
  // The last focused() found nothing because the application did not answer
  // (now or recently), not because it has no accessible element.
  bool lastLookupUnanswered = false;

  std::string roleOf(const std::unique_ptr<FocusedElement>& element) {
    return element ? element->roleSignature() : "noFocus";
  }

  std::optional<TextSnapshot> readOf(const std::unique_ptr<FocusedElement>& element) {
    return element && element->hasText() ? element->read() : std::nullopt;
  }

  // Collapses a non-empty selection to its end through accessibility, so the
  // caret is where it should be before anything reads it. With nothing
  // selected nothing moves.
  std::optional<TextSnapshot> collapse(const FocusedElement& element, std::optional<TextSnapshot> snapshot) {
    if (!snapshot || !snapshot->selection) return snapshot;
    const int end = snapshot->selection->end;
    element.setCaret(end);
    snapshot = element.read();
    if (snapshot && snapshot->selection) {
      element.clearSelection();
      element.setCaret(end);
      snapshot = element.read();
    }
    return snapshot;
  }

  // Types the chunks, waiting `delay` after each. Characters that need a
  // spare keycode go in batches of at most as many distinct characters as
  // there are spares; before a batch's keycodes are reset, waits (bounded)
  // until the field shows the batch, when the field can be read. Returns the
  // field as last read.
  Expected<std::optional<TextSnapshot>, InjectionError> typeChunks(const std::vector<std::string>& chunks,
                                                                   double delay, const FocusedElement* element,
                                                                   const std::optional<TextSnapshot>& before) {
    struct Key {
      char32_t codePoint;
      bool endsChunk;
    };
    std::vector<Key> keys;
    for (const auto& chunk : chunks) {
      const auto codePoints = text::toCodePoints(chunk);
      for (std::size_t i = 0; i < codePoints.size(); ++i) keys.push_back({codePoints[i], i + 1 == codePoints.size()});
    }
    if (!keyboard.beginRun(options.modifierWait)) return unexpected(InjectionError::keyboardEventCreationFailed);
    std::optional<TextSnapshot> last = before;
    std::u32string typedSoFar;
    std::size_t i = 0;
    while (i < keys.size()) {
      std::vector<char32_t> batch;
      std::size_t j = i;
      for (; j < keys.size(); ++j) {
        const char32_t c = keys[j].codePoint;
        if (!keyboard.needsSpare(c) || std::find(batch.begin(), batch.end(), c) != batch.end()) continue;
        if (batch.size() == keyboard.spareCapacity()) break;
        batch.push_back(c);
      }
      if ((j == i && j < keys.size()) || !keyboard.mapSpares(batch)) {
        keyboard.endRun();
        return unexpected(InjectionError::keyboardEventCreationFailed);
      }
      for (; i < j; ++i) {
        if (!keyboard.typeCodePoint(keys[i].codePoint)) {
          keyboard.endRun();
          return unexpected(InjectionError::keyboardEventCreationFailed);
        }
        const char32_t c = keys[i].codePoint;
        if (c == U'\n' || c == U'\t' || !(c < 0x20 || (c >= 0x7F && c <= 0x9F))) typedSoFar.push_back(c);
        if (keys[i].endsChunk) {
          keyboard.flush();
          sleepSeconds(delay);
        }
      }
      keyboard.flush();
      if (element && before) {
        const int target =
            before->caret + static_cast<int>(element->units().offsetLength(text::fromCodePoints(typedSoFar)));
        last = settle(*element, options.settleWait,
                      [&](const TextSnapshot& s) { return s.caret >= target && s.text != before->text; });
      }
      keyboard.releaseSpares();
    }
    keyboard.endRun();
    return last;
  }

  // Puts the caret after text inserted at `caret` and says where it ended.
  std::optional<TextSnapshot> placeCaret(const FocusedElement& element, int target) {
    element.setCaret(target);
    return element.read();
  }
};

AtspiXTestTextInjectorBackend::AtspiXTestTextInjectorBackend(Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
}

AtspiXTestTextInjectorBackend::~AtspiXTestTextInjectorBackend() = default;

bool AtspiXTestTextInjectorBackend::isAccessibilityTrusted() { return impl_->keyboard.available(); }

std::string AtspiXTestTextInjectorBackend::focusedElementIdentity() {
  if (auto element = impl_->focused()) return element->identity();
  // An application that did not answer has an element we cannot name: its
  // window would read as a different element, as if focus had moved.
  if (impl_->lastLookupUnanswered) return {};
  if (auto window = impl_->keyboard.focusedWindow()) {
    std::ostringstream id;
    id << "x11:0x" << std::hex << *window;
    return id.str();
  }
  return {};
}

std::optional<std::string> AtspiXTestTextInjectorBackend::focusedTextBeforeCaret() {
  auto element = impl_->focused();
  if (!element || element->isPasswordField()) return std::nullopt;
  auto snapshot = impl_->readOf(element);
  if (!snapshot || snapshot->caret < 0) return std::nullopt;
  const auto end = element->units().byteIndex(snapshot->text, static_cast<std::size_t>(snapshot->caret));
  return snapshot->text.substr(0, end);
}

void AtspiXTestTextInjectorBackend::collapseLeftoverSelection() {
  auto element = impl_->focused();
  auto before = impl_->readOf(element);
  DictationAXLog::write(
      [&] { return "collapseLeftoverSelection PRE role=" + impl_->roleOf(element) + " sel=" + fmtRange(before); });
  if (!element || !before || !before->selection) return;
  auto after = impl_->collapse(*element, before);
  DictationAXLog::write([&] { return "collapseLeftoverSelection POST sel=" + fmtRange(after); });
}

Expected<void, InjectionError> AtspiXTestTextInjectorBackend::attemptAccessibilityInsert(std::string_view text) {
  auto element = impl_->focused();
  if (!element) {
    DictationAXLog::write([] { return std::string("attemptAccessibilityInsert \u2192 noFocusedElement"); });
    return unexpected(InjectionError::noFocusedElement);
  }
  auto giveUp = [] {
    DictationAXLog::write([] { return std::string("attemptAccessibilityInsert \u2192 unsupportedElement"); });
    return unexpected(InjectionError::unsupportedElement);
  };
  if (!element->isEditable() || element->isPasswordField()) {
    DictationAXLog::write([&] {
      return "attemptAccessibilityInsert element takes no text edit role=" + element->roleSignature();
    });
    return giveUp();
  }
  auto before = element->read();
  DictationAXLog::write([&] {
    return "attemptAccessibilityInsert PRE role=" + element->roleSignature() + " sel=" + fmtRange(before) +
           " payload=" + q(text);
  });
  if (!before) return giveUp();
  if (before->selection) {
    DictationAXLog::write([&] {
      return "attemptAccessibilityInsert PRE-COLLAPSE: extended selection detected sel=" + fmtRange(before) +
             " \u2192 collapsing to its end";
    });
    before = impl_->collapse(*element, before);
    if (!before || before->selection) return giveUp();
  }

  const auto units = element->units();
  const int caret = before->caret;
  const std::size_t at = units.byteIndex(before->text, static_cast<std::size_t>(caret));
  const std::string expected = before->text.substr(0, at) + std::string(text) + before->text.substr(at);
  const int target = caret + static_cast<int>(units.offsetLength(text));

  const bool inserted = element->insertText(caret, text);
  auto after = element->read();
  if (inserted && after && after->text == expected) {
    DictationAXLog::write(
        [&] { return "attemptAccessibilityInsert AX-insertText=success postSetSel=" + fmtRange(after); });
    auto placed = impl_->placeCaret(*element, target);
    DictationAXLog::write([&] {
      return "attemptAccessibilityInsert AX-setCaret target=" + std::to_string(target) +
             " postCollapseSel=" + fmtRange(placed);
    });
    return {};
  }

  // The insert was refused or went wrong (a toolkit that counts the length
  // differently pads or drops text). Write the whole text with the insert at
  // the caret instead, never appended at the end.
  DictationAXLog::write([&] {
    return std::string("attemptAccessibilityInsert AX-insertText=") + (inserted ? "mismatch" : "failure") +
           " readBack=" + (after ? q(after->text) : std::string("nil")) + " \u2192 falling back to setting the text";
  });
  const bool set = element->setContents(expected);
  auto rewritten = element->read();
  DictationAXLog::write([&] {
    return "attemptAccessibilityInsert AX-setValue existingLen=" + std::to_string(text::graphemeCount(before->text)) +
           " combinedLen=" + std::to_string(text::graphemeCount(expected)) +
           " status=" + (set && rewritten && rewritten->text == expected ? "success" : "failure");
  });
  if (set && rewritten && rewritten->text == expected) {
    impl_->placeCaret(*element, target);
    return {};
  }
  // Leave the field as it was, so the keystrokes that follow do not double
  // the text.
  if (rewritten && rewritten->text != before->text) {
    element->setContents(before->text);
    element->setCaret(caret);
  }
  return giveUp();
}

Expected<void, InjectionError> AtspiXTestTextInjectorBackend::postSyntheticKeystrokes(
    const std::vector<std::string>& chunks, double delaySeconds) {
  auto element = impl_->focused();
  auto before = impl_->readOf(element);
  std::string joined;
  for (const auto& chunk : chunks) joined += chunk;
  DictationAXLog::write([&] {
    return "postSyntheticKeystrokes PRE role=" + impl_->roleOf(element) + " sel=" + fmtRange(before) +
           " chunks=" + std::to_string(chunks.size()) + " totalLen=" + std::to_string(text::graphemeCount(joined)) +
           " preview=" + q(joined);
  });
  std::optional<TextSnapshot> after = before;
  if (!chunks.empty()) {
    auto typed = impl_->typeChunks(chunks, delaySeconds, element.get(), before);
    if (!typed) return unexpected(typed.error());
    if (typed.value()) after = typed.value();
  }
  DictationAXLog::write([&] { return "postSyntheticKeystrokes POST sel=" + fmtRange(after); });
  return {};
}

Expected<void, InjectionError> AtspiXTestTextInjectorBackend::postBackspaces(int count, double delaySeconds) {
  if (count <= 0) return {};
  auto element = impl_->focused();
  auto before = impl_->readOf(element);
  // GTK erases a whole character per BackSpace, Qt one code point: count the
  // presses from what the field holds before its caret.
  std::size_t presses = static_cast<std::size_t>(count);
  std::string remaining;
  if (before && !before->selection) {
    const auto units = element->units();
    const std::string beforeCaret =
        before->text.substr(0, units.byteIndex(before->text, static_cast<std::size_t>(before->caret)));
    presses = units.backSpacePresses(beforeCaret, static_cast<std::size_t>(count));
    const auto bounds = text::graphemeBoundaries(beforeCaret);
    const std::size_t keep = bounds.size() - 1 > static_cast<std::size_t>(count) ? bounds.size() - 1 - count : 0;
    remaining = beforeCaret.substr(0, bounds[keep]);
  }
  DictationAXLog::write([&] {
    return "postBackspaces PRE role=" + impl_->roleOf(element) + " sel=" + fmtRange(before) +
           " count=" + std::to_string(count) + " presses=" + std::to_string(presses);
  });
  XTestKeyboard& keyboard = impl_->keyboard;
  if (!keyboard.beginRun(impl_->options.modifierWait)) return unexpected(InjectionError::keyboardEventCreationFailed);
  for (std::size_t i = 0; i < presses; ++i) {
    if (!keyboard.pressBackSpace()) {
      keyboard.endRun();
      return unexpected(InjectionError::keyboardEventCreationFailed);
    }
    keyboard.flush();
    sleepSeconds(delaySeconds);
  }
  keyboard.endRun();
  std::optional<TextSnapshot> after = before;
  if (element && before && !before->selection) {
    const auto units = element->units();
    const int target = static_cast<int>(units.offsetLength(remaining));
    after = settle(*element, impl_->options.settleWait, [&](const TextSnapshot& s) { return s.caret <= target; });
  }
  DictationAXLog::write([&] { return "postBackspaces POST sel=" + fmtRange(after); });
  return {};
}

Expected<void, InjectionError> AtspiXTestTextInjectorBackend::clearFocusedField() {
  auto element = impl_->focused();
  if (!element) return unexpected(InjectionError::noFocusedElement);
  // Only a field that says it is editable is emptied, and only through its
  // own text interface: a blind select-all and delete would hit whatever has
  // focus (a document, a file list).
  if (!element->isEditable()) return unexpected(InjectionError::unsupportedElement);
  auto before = element->read();
  DictationAXLog::write(
      [&] { return "clearFocusedField PRE role=" + element->roleSignature() + " sel=" + fmtRange(before); });
  if (!before) return unexpected(InjectionError::unsupportedElement);
  if (!before->text.empty()) {
    element->deleteText(0, static_cast<int>(element->units().offsetLength(before->text)));
    auto after = element->read();
    if (!after || !after->text.empty()) {
      element->setContents("");
      after = element->read();
    }
    if (!after || !after->text.empty()) return unexpected(InjectionError::unsupportedElement);
  }
  element->setCaret(0);
  DictationAXLog::write([&] { return "clearFocusedField POST sel=" + fmtRange(element->read()); });
  return {};
}

}  // namespace quendrix

#include "WaylandTextInjectorBackend.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "Platform/AtspiText/AtspiTextEditor.h"
#include "Platform/Processes/ProcessActivity.h"
#include "Platform/Processes/TerminalLineEditing.h"
#include "QuendrixCore/Support/Unicode.h"
#include "QuendrixCore/Typing/DictationAXLog.h"
#include "QuendrixCore/Typing/TypedKeysTail.h"

namespace quendrix {

using atspitext::AtspiTextEditor;
using atspitext::AtspiConnection;
using atspitext::FocusedElement;
using atspitext::TextSnapshot;
using processes::LineErase;

namespace {

constexpr std::size_t kQuoteMax = 80;
// An application that loses BackSpaces pressed while it is busy with the
// key before gets each once it waits for input again and this long has
// passed since the last; one that never settles gets it after the bound.
// Measured in AbiWord on Sway, a retype of 37 presses and an erase of 28:
// without a wait 5 of 6 runs lost some; 20 ms after it waited again, 1 of
// 21 runs on a loaded machine; 50 ms, none of 45.
constexpr std::chrono::milliseconds kPacedBackSpaceGap{50};
constexpr std::chrono::milliseconds kPacedBackSpaceBound{1000};

std::string q(std::string_view text) { return DictationAXLog::q(text, kQuoteMax); }

}  // namespace

struct WaylandTextInjectorBackend::Impl {
  AtspiTextEditor editor;
  std::unique_ptr<KeysymKeyboard> keys;
  std::unique_ptr<WindowFocus> windows;
  std::optional<BootClockTime> identityMoment;

  // The focused element of the target. Our own windows answer accessibility
  // requests on the thread that would be blocked waiting for them, and are
  // never where the user's text goes: they are left alone.
  // The window and the process of the target as the last lookup found
  // them (no window where the compositor does not tell).
  std::optional<WindowFocus::Window> targetWindow;
  pid_t targetPid = 0;

  std::unique_ptr<FocusedElement> focused() {
    if (windows) {
      targetWindow = windows->focused();
      targetPid = targetWindow ? targetWindow->pid : 0;
      return focusedIn(targetWindow);
    }
    pid_t pid = 0;
    auto element = AtspiConnection::focusedElementOfActiveWindow(&pid);
    targetPid = pid;
    if (pid == ::getpid()) return nullptr;
    if (element) editor.adopt(*element);
    return element;
  }

  // The compositor's focused window decides; an application that merely
  // claims an ACTIVE window is not searched, and one that is not on the
  // accessibility bus has no element (keys reach it).
  std::unique_ptr<FocusedElement> focusedIn(const std::optional<WindowFocus::Window>& window) {
    if (!window || window->pid <= 0 || window->pid == ::getpid()) return nullptr;
    auto element = AtspiConnection::focusedElement(window->pid);
    if (element) editor.adopt(*element);
    return element;
  }

  // "window:ID" for the compositor's window, followed by the accessible
  // element's identity where there is one.
  std::string identity() {
    if (!windows) {
      auto element = focused();
      return element ? element->identity() : std::string();
    }
    const auto now = windows->focused();
    const auto window = identityMoment ? windows->focusedAt(*identityMoment) : now;
    if (!window || window->pid == ::getpid()) return {};
    std::string id = "window:" + std::to_string(window->id);
    // A window that has lost the focus since: its field cannot be asked for.
    if (window != now) return id;
    if (auto element = focusedIn(now)) id += " " + element->identity();
    return id;
  }

  std::string roleOf(const std::unique_ptr<FocusedElement>& element) {
    return element ? element->roleSignature() : "noFocus";
  }


  // The element's text and caret when it takes edits through accessibility,
  // with a leftover selection collapsed.
  std::optional<TextSnapshot> editable(const std::unique_ptr<FocusedElement>& element) {
    if (!element || !editor.takesEdits(*element)) return std::nullopt;
    auto snapshot = editor.collapse(*element, editor.readChecked(*element));
    if (!snapshot || snapshot->selection) return std::nullopt;
    return snapshot;
  }

  // The keystroke route for `text`, or why there is none.
  // Whether keys sent now would reach one of our own windows, which are
  // never where the user's text goes.
  bool ourWindowFocused() {
    if (!windows) return false;
    const auto window = windows->focused();
    return window && window->pid == ::getpid();
  }

  Expected<void, InjectionError> typeAsKeys(std::u32string_view text, double delay, const std::string& role) {
    if (ourWindowFocused()) {
      DictationAXLog::write([] { return std::string("keystrokes withheld: our own window has the focus"); });
      return unexpected(InjectionError::noFocusedElement);
    }
    if (!keys || !keys->ready()) {
      DictationAXLog::write([&] { return "keystrokes unavailable role=" + role; });
      return unexpected(InjectionError::keyboardEventCreationFailed);
    }
    if (!keys->canType(text)) {
      // Never something else in place of a character the layout lacks.
      DictationAXLog::write([&] {
        return "keystrokes refused: characters missing from the keyboard layout role=" + role +
               " text=" + q(text::fromCodePoints(std::u32string(text)));
      });
      return unexpected(InjectionError::keyboardEventCreationFailed);
    }
    if (!keys->type(text, delay)) {
      // Some of the keys may have gone out: what is before the caret is no
      // longer known.
      typedTail.forget();
      return unexpected(InjectionError::keyboardEventCreationFailed);
    }
    return {};
  }

  // What was typed as keys into the target lately, for fields that cannot
  // be read back: BackSpaces are counted from it (a terminal's program and
  // some applications erase a character with several presses), and never
  // reach before it, where the user's own text is.
  TypedKeysTail typedTail;

  // The window that keys go to, as the last lookup found it; where the
  // compositor does not tell, the focused element. Empty when neither is
  // known: keys then go to a window that cannot be told from another.
  std::string keyTarget(const std::unique_ptr<FocusedElement>& element) const {
    if (windows) return targetWindow ? "window:" + std::to_string(targetWindow->id) : std::string();
    return element ? element->identity() : std::string();
  }

  bool isTerminal(const std::unique_ptr<FocusedElement>& element) const {
    return (element && element->isTerminal()) || processes::isTerminalEmulator(targetPid);
  }

  struct Presses {
    std::size_t count = 0;
    bool exact = true;  // false: the ways the target may erase differ, the fewest are pressed
  };

  // The presses that erase the last `count` characters of a field that
  // cannot be read, counted from what was typed there as keys; none when
  // they were not all typed there by us (the field holds the user's text
  // before ours, or keys went elsewhere since), or when, in a terminal,
  // they reach a line its program has already taken.
  std::optional<Presses> pressesForTyped(int count, const std::unique_ptr<FocusedElement>& element) {
    const bool terminal = isTerminal(element);
    const auto last = typedTail.last(keyTarget(element), static_cast<std::size_t>(count), terminal);
    if (!last) return std::nullopt;
    const std::string& erased = *last;
    Presses presses;
    std::string names;
    if (terminal) {
      const auto erase = processes::terminalErase(targetPid, erased);
      presses = {erase.presses, erase.exact};
      names = erase.ways;
    } else if (element) {
      presses.count = element->units().backSpacePresses(erased, static_cast<std::size_t>(count));
      names = " " + element->toolkit();
    } else {
      // An application that tells nothing: a toolkit erases a character or
      // a code point, a line editor a character with its marks.
      const std::size_t ways[] = {static_cast<std::size_t>(count), text::toCodePoints(erased).size(),
                                  processes::erasePresses(LineErase::character, erased)};
      presses.count = *std::min_element(std::begin(ways), std::end(ways));
      presses.exact = std::all_of(std::begin(ways), std::end(ways), [&](std::size_t n) { return n == presses.count; });
      names = " unknown";
    }
    DictationAXLog::write([&] {
      return "postBackspaces erases by" + names + " presses=" + std::to_string(presses.count) +
             (presses.exact ? "" : " (the ways differ: the fewest presses)");
    });
    return presses;
  }
};

WaylandTextInjectorBackend::WaylandTextInjectorBackend(std::unique_ptr<KeysymKeyboard> keys,
                                                       std::unique_ptr<WindowFocus> windows)
    : impl_(std::make_unique<Impl>()) {
  impl_->keys = std::move(keys);
  impl_->windows = std::move(windows);
}

WaylandTextInjectorBackend::~WaylandTextInjectorBackend() = default;

KeysymKeyboard* WaylandTextInjectorBackend::keys() const { return impl_->keys.get(); }

void WaylandTextInjectorBackend::identifyAsOf(std::optional<BootClockTime> moment) { impl_->identityMoment = moment; }

bool WaylandTextInjectorBackend::isAccessibilityTrusted() {
  return AtspiConnection::open() || (impl_->keys && impl_->keys->ready());
}

std::string WaylandTextInjectorBackend::focusedElementIdentity() { return impl_->identity(); }

std::optional<std::string> WaylandTextInjectorBackend::focusedTextBeforeCaret() {
  auto element = impl_->focused();
  if (!element) return std::nullopt;
  return impl_->editor.textBeforeCaret(*element);
}

void WaylandTextInjectorBackend::collapseLeftoverSelection() {
  auto element = impl_->focused();
  if (!element || !element->hasText()) return;
  auto before = impl_->editor.readChecked(*element);
  DictationAXLog::write([&] {
    return "collapseLeftoverSelection PRE role=" + element->roleSignature() +
           " selected=" + (before && before->selection ? "yes" : "no");
  });
  impl_->editor.collapse(*element, before);
}

Expected<void, InjectionError> WaylandTextInjectorBackend::attemptAccessibilityInsert(std::string_view text) {
  auto element = impl_->focused();
  if (!element) {
    DictationAXLog::write([] { return std::string("attemptAccessibilityInsert \u2192 noFocusedElement"); });
    return unexpected(InjectionError::noFocusedElement);
  }
  auto inserted = impl_->editor.insertAtCaret(*element, text);
  // The caret is now after text that was not typed as keys.
  if (inserted) impl_->typedTail.forget();
  return inserted;
}

Expected<void, InjectionError> WaylandTextInjectorBackend::postSyntheticKeystrokes(
    const std::vector<std::string>& chunks, double delaySeconds) {
  std::string joined;
  for (const auto& chunk : chunks) joined += chunk;
  if (joined.empty()) return {};
  auto element = impl_->focused();
  if (impl_->editor.refusesInput(element.get(), "postSyntheticKeystrokes")) return unexpected(InjectionError::unsupportedElement);
  DictationAXLog::write([&] {
    return "postSyntheticKeystrokes PRE role=" + impl_->roleOf(element) + " chunks=" + std::to_string(chunks.size()) +
           " preview=" + q(joined);
  });
  // A field that takes edits gets the text through accessibility, which
  // carries every character; keys are for the fields that do not.
  if (auto before = impl_->editable(element)) {
    if (impl_->editor.replaceBeforeCaret(*element, *before, before->caret, joined)) {
      DictationAXLog::write([] { return std::string("postSyntheticKeystrokes through accessibility"); });
      impl_->typedTail.forget();
      return {};
    }
  }
  const std::u32string typed = text::toCodePoints(joined);
  auto keyed = impl_->typeAsKeys(typed, delaySeconds, impl_->roleOf(element));
  if (keyed) impl_->typedTail.remember(impl_->keyTarget(element), joined);
  return keyed;
}

Expected<void, InjectionError> WaylandTextInjectorBackend::postBackspaces(int count, double delaySeconds) {
  if (count <= 0) return {};
  auto element = impl_->focused();
  if (impl_->editor.refusesInput(element.get(), "postBackspaces")) return unexpected(InjectionError::unsupportedElement);
  DictationAXLog::write(
      [&] { return "postBackspaces PRE role=" + impl_->roleOf(element) + " count=" + std::to_string(count); });
  // A field that can be read: erased through accessibility, else by as many
  // presses as its toolkit needs for what it shows before the caret.
  std::optional<std::size_t> readablePresses;
  if (auto before = impl_->editable(element)) {
    const auto units = element->units();
    const std::string beforeCaret =
        before->text.substr(0, units.byteIndex(before->text, static_cast<std::size_t>(before->caret)));
    const auto bounds = text::graphemeBoundaries(beforeCaret);
    const std::size_t graphemes = bounds.size() - 1;
    const std::size_t keep = graphemes > static_cast<std::size_t>(count) ? graphemes - count : 0;
    const int start = static_cast<int>(units.offsetLength(beforeCaret.substr(0, bounds[keep])));
    if (impl_->editor.replaceBeforeCaret(*element, *before, start, "")) {
      impl_->typedTail.forget();
      return {};
    }
  }
  if (element) {
    if (auto beforeCaret = impl_->editor.textBeforeCaret(*element)) {
      readablePresses = element->units().backSpacePresses(*beforeCaret, static_cast<std::size_t>(count));
    }
  }
  if (impl_->ourWindowFocused()) return unexpected(InjectionError::noFocusedElement);
  if (!impl_->keys || !impl_->keys->ready()) return unexpected(InjectionError::keyboardEventCreationFailed);
  Impl::Presses presses{readablePresses.value_or(0), true};
  if (!readablePresses) {
    auto counted = impl_->pressesForTyped(count, element);
    if (!counted) return unexpected(InjectionError::keyboardEventCreationFailed);
    presses = *counted;
  }
  // In such an application each press, and what follows the last, waits
  // until it has settled after the key before.
  const bool paced = element && element->units().losesBackSpaceRuns && impl_->targetPid > 0;
  auto settle = [&] {
    if (paced) processes::awaitProcessIdle(impl_->targetPid, kPacedBackSpaceGap, kPacedBackSpaceBound);
  };
  settle();
  for (std::size_t i = 0; i < presses.count; ++i) {
    if (!impl_->keys->pressBackSpace()) {
      impl_->typedTail.forget();
      return unexpected(InjectionError::keyboardEventCreationFailed);
    }
    settle();
    if (delaySeconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delaySeconds));
  }
  if (!readablePresses) impl_->typedTail.drop(static_cast<std::size_t>(count));
  // Where the ways of erasing differ, what is left is not known: the fewest
  // presses kept the text before ours.
  if (!presses.exact) {
    impl_->typedTail.forget();
    return unexpected(InjectionError::keyboardEventCreationFailed);
  }
  return {};
}

Expected<void, InjectionError> WaylandTextInjectorBackend::clearFocusedField() {
  auto element = impl_->focused();
  if (!element) return unexpected(InjectionError::noFocusedElement);
  return impl_->editor.clear(*element);
}

}  // namespace quendrix

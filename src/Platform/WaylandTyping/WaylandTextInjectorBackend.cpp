#include "WaylandTextInjectorBackend.h"

#include <unistd.h>

#include <thread>

#include "Platform/AtspiText/AtspiTextEditor.h"
#include "QuendrixCore/Support/Unicode.h"
#include "QuendrixCore/Typing/DictationAXLog.h"

namespace quendrix {

using atspitext::AtspiTextEditor;
using atspitext::AtspiConnection;
using atspitext::FocusedElement;
using atspitext::TextSnapshot;

namespace {

constexpr std::size_t kQuoteMax = 80;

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
  std::unique_ptr<FocusedElement> focused() {
    if (windows) return focusedIn(windows->focused());
    pid_t pid = 0;
    auto element = AtspiConnection::focusedElementOfActiveWindow(&pid);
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
    if (!keys->type(text, delay)) return unexpected(InjectionError::keyboardEventCreationFailed);
    return {};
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
  return impl_->editor.insertAtCaret(*element, text);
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
      return {};
    }
  }
  return impl_->typeAsKeys(text::toCodePoints(joined), delaySeconds, impl_->roleOf(element));
}

Expected<void, InjectionError> WaylandTextInjectorBackend::postBackspaces(int count, double delaySeconds) {
  if (count <= 0) return {};
  auto element = impl_->focused();
  if (impl_->editor.refusesInput(element.get(), "postBackspaces")) return unexpected(InjectionError::unsupportedElement);
  DictationAXLog::write(
      [&] { return "postBackspaces PRE role=" + impl_->roleOf(element) + " count=" + std::to_string(count); });
  if (auto before = impl_->editable(element)) {
    const auto units = element->units();
    const std::string beforeCaret =
        before->text.substr(0, units.byteIndex(before->text, static_cast<std::size_t>(before->caret)));
    const auto bounds = text::graphemeBoundaries(beforeCaret);
    const std::size_t graphemes = bounds.size() - 1;
    const std::size_t keep = graphemes > static_cast<std::size_t>(count) ? graphemes - count : 0;
    const int start = static_cast<int>(units.offsetLength(beforeCaret.substr(0, bounds[keep])));
    if (impl_->editor.replaceBeforeCaret(*element, *before, start, "")) return {};
  }
  if (impl_->ourWindowFocused()) return unexpected(InjectionError::noFocusedElement);
  if (!impl_->keys || !impl_->keys->ready()) return unexpected(InjectionError::keyboardEventCreationFailed);
  for (int i = 0; i < count; ++i) {
    if (!impl_->keys->pressBackSpace()) return unexpected(InjectionError::keyboardEventCreationFailed);
    if (delaySeconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delaySeconds));
  }
  return {};
}

Expected<void, InjectionError> WaylandTextInjectorBackend::clearFocusedField() {
  auto element = impl_->focused();
  if (!element) return unexpected(InjectionError::noFocusedElement);
  return impl_->editor.clear(*element);
}

}  // namespace quendrix

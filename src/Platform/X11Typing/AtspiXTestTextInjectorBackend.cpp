#include "AtspiXTestTextInjectorBackend.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "Platform/AtspiText/AtspiFocusedText.h"
#include "Platform/AtspiText/AtspiTextEditor.h"
#include "QuendrixCore/Support/Unicode.h"
#include "QuendrixCore/Typing/DictationAXLog.h"
#include "QuendrixCore/Typing/UnicodeChunker.h"
#include "TerminalLineEditing.h"
#include "XTestKeyboard.h"

namespace quendrix {

using atspitext::AtspiConnection;
using atspitext::FocusedElement;
using atspitext::ToolkitTextUnits;
using atspitext::TextSnapshot;
using x11typing::XTestKeyboard;

namespace {

constexpr std::size_t kQuoteMax = 80;
constexpr std::chrono::milliseconds kSettlePoll{5};
constexpr std::chrono::seconds kUnresponsivePause{10};
constexpr std::chrono::seconds kReuseFor{2};
constexpr int kReuseSearchCost = 8;
constexpr std::chrono::milliseconds kUnconfirmablePause{250};
constexpr std::chrono::milliseconds kPacedBackSpaceGap{20};
// How long the window an operation began in stays its target.
constexpr std::chrono::seconds kOperationSpan{10};

std::string q(std::string_view text) { return DictationAXLog::q(text, kQuoteMax); }

std::string fmtRange(const std::optional<TextSnapshot>& snapshot) { return atspitext::rangeText(snapshot); }

void sleepSeconds(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Polls the field until `done` holds for what it reads, or it has shown no
// change for `idle`: an application that is still taking the keys (a busy
// machine, one that stalled a moment) gets more time, at its own pace, up
// to `cap`. A field that cannot be read at a moment (a tree that lags behind
// the keys) is unknown, not done.
template <class Done>
std::optional<TextSnapshot> settle(const FocusedElement& element, std::chrono::milliseconds idle,
                                   std::chrono::milliseconds cap, Done done) {
  const auto started = std::chrono::steady_clock::now();
  auto lastChange = started;
  std::optional<std::string> lastText;
  for (;;) {
    auto snapshot = element.read();
    const auto now = std::chrono::steady_clock::now();
    if (snapshot && done(*snapshot)) return snapshot;
    if (snapshot && snapshot->text != lastText) {
      if (lastText) lastChange = now;
      lastText = snapshot->text;
    }
    if (now - lastChange >= idle || now - started >= cap) return snapshot;
    std::this_thread::sleep_for(kSettlePoll);
  }
}

// How long, at most, typed keys may take to show: the idle bound, and a
// slow application's pace for each key on top.
std::chrono::milliseconds readBackCap(std::chrono::milliseconds idle, std::size_t keys) {
  return idle * 2 + std::chrono::milliseconds(100) * static_cast<long>(keys);
}

// A terminal's text holds a line break wherever a long line wraps: the
// same text, as far as typing goes.
std::string withoutWraps(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  return text;
}

// Gecko pads each emoji of its accessible text with U+FEFF, and an editable
// web element keeps a typed space at the end of a line as a no-break space
// (U+00A0) so that it shows: the field's text as the user sees it.
std::string shownText(std::string text) {
  static const std::string kPad = "\uFEFF";
  for (std::size_t at = text.find(kPad); at != std::string::npos; at = text.find(kPad, at)) text.erase(at, kPad.size());
  static const std::string kNoBreakSpace = "\u00A0";
  for (std::size_t at = text.find(kNoBreakSpace); at != std::string::npos; at = text.find(kNoBreakSpace, at)) {
    text.replace(at, kNoBreakSpace.size(), " ");
  }
  return text;
}

}  // namespace

struct AtspiXTestTextInjectorBackend::Impl {
  Options options;
  XTestKeyboard keyboard;

  // The focused element of the application that owns the X input focus.
  // Matching by process keeps us from finding the field that another
  // application marked focused a moment before the switch.
  std::shared_ptr<FocusedElement> focused() {
    lastLookupAccessible = false;
    lastLookupUnanswered = false;
    auto pid = keyboard.focusedProcess();
    // Our own windows answer accessibility requests on the thread that would
    // be blocked waiting for them: type into them with keys.
    if (!pid || *pid == ::getpid()) return nullptr;
    // An application that let the search run into the time-out is left
    // alone for a while, so one hung window costs one wait, not one per
    // operation; its text goes in as keys, which it reads when it wakes.
    lastLookupAccessible = true;
    const auto now = std::chrono::steady_clock::now();
    auto skipped = unresponsiveUntil.find(*pid);
    if (skipped != unresponsiveUntil.end()) {
      // Skipped because it stopped answering: it is on the bus, so its
      // element is unknown rather than absent.
      if (now < skipped->second) {
        lastLookupAccessible = true;
        lastLookupUnanswered = true;
        return nullptr;
      }
      unresponsiveUntil.erase(skipped);
    }
    // The element found a moment ago, while it still has focus in the same
    // window, saves a search of the application's tree (a browser's takes a
    // hundred milliseconds).
    const auto window = keyboard.focusedWindow();
    if (last && lastPid == *pid && lastWindow == window && now - lastFoundAt < reuseFor) {
      bool timedOut = false;
      if (last->stillFocused(&timedOut)) return last;
      if (timedOut) {
        unresponsiveUntil[*pid] = std::chrono::steady_clock::now() + kUnresponsivePause;
        last.reset();
        lastLookupAccessible = true;
        lastLookupUnanswered = true;
        return nullptr;
      }
    }
    last.reset();
    bool timedOut = false;
    bool hung = false;
    const auto searched = std::chrono::steady_clock::now();
    std::shared_ptr<FocusedElement> element =
        AtspiConnection::focusedElement(pid, &timedOut, &lastLookupAccessible, &hung);
    // A search that ran out of its budget leaves the element unknown this
    // time; only an application that let a request run into the time-out
    // is left alone for a while.
    if (timedOut) lastLookupUnanswered = true;
    if (hung) unresponsiveUntil[*pid] = std::chrono::steady_clock::now() + kUnresponsivePause;
    if (element) {
      editor.adopt(*element);
      last = element;
      lastPid = *pid;
      lastWindow = window;
      lastFoundAt = std::chrono::steady_clock::now();
      // A window whose search is slow (a big GTK 4 tree) is searched again
      // less often: the element is still checked live before each reuse.
      reuseFor = std::max<std::chrono::steady_clock::duration>(kReuseFor, kReuseSearchCost * (lastFoundAt - searched));
    }
    return element;
  }

  // What was typed as keys into the focused window lately, for fields that
  // cannot be read: the presses that erase a character depend on the
  // character (a terminal's line editing, an application that erases a
  // combining mark on its own), so they are counted from what was typed.
  std::string typedTail;
  std::optional<unsigned long> tailWindow;
  static constexpr std::size_t kTailMax = 4096;

  void rememberTyped(const std::string& typed) {
    const auto window = keyboard.focusedWindow();
    if (window != tailWindow) typedTail.clear();
    tailWindow = window;
    typedTail += typed;
    if (typedTail.size() > kTailMax) {
      const auto bounds = text::graphemeBoundaries(typedTail);
      const auto cut = std::lower_bound(bounds.begin(), bounds.end(), typedTail.size() - kTailMax / 2);
      typedTail.erase(0, cut == bounds.end() ? typedTail.size() : *cut);
    }
  }

  // Whether the focused window is a terminal: its element says so, or its
  // window class is a known terminal (a terminal's focused element may be
  // its tab, or it is not on the accessibility bus at all).
  bool isTerminal(const std::shared_ptr<FocusedElement>& element) {
    if (element && element->isTerminal()) return true;
    static const std::set<std::string> kTerminals = {
        "xterm", "uxterm", "urxvt", "rxvt", "aterm", "eterm", "st", "st-256color", "alacritty", "kitty",
        "wezterm", "foot", "footclient", "gnome-terminal", "gnome-terminal-server", "konsole", "xfce4-terminal",
        "mate-terminal", "lxterminal", "qterminal", "terminator", "tilix", "sakura", "terminology", "guake",
        "tilda", "yakuake", "cool-retro-term", "kgx", "ptyxis"};
    for (std::string name : keyboard.focusedWindowClass()) {
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      if (kTerminals.count(name)) return true;
    }
    return false;
  }

  // BackSpace presses that erase the last `count` characters typed into a
  // field that cannot be read, counted from what we typed there (a
  // character typed before that is unknown and counts one). In a terminal,
  // as the programs it runs edit their lines; where those may erase
  // differently (several tabs, settings that cannot be read) the fewest
  // presses any of them needs, with `exact` false. Elsewhere, as the
  // application's toolkit erases.
  std::size_t pressesForTyped(int count, bool terminal, const std::shared_ptr<FocusedElement>& element,
                              bool* exact) {
    *exact = true;
    if (keyboard.focusedWindow() != tailWindow) typedTail.clear();
    const auto bounds = text::graphemeBoundaries(typedTail);
    const std::size_t known = std::min<std::size_t>(bounds.size() - 1, static_cast<std::size_t>(count));
    const std::size_t from = bounds[bounds.size() - 1 - known];
    const std::string erased = typedTail.substr(from);
    const std::size_t unknown = static_cast<std::size_t>(count) - known;
    typedTail.erase(from);
    if (!terminal) {
      const ToolkitTextUnits units = element ? element->units() : ToolkitTextUnits{};
      return units.backSpacePresses(erased, known) + unknown;
    }
    std::vector<x11typing::LineErase> rules;
    if (auto pid = keyboard.focusedProcess()) rules = x11typing::lineErasesOf(*pid);
    if (rules.empty()) rules = {x11typing::LineErase::codePoint, x11typing::LineErase::character};
    std::size_t fewest = x11typing::erasePresses(rules.front(), erased);
    for (const auto rule : rules) {
      const std::size_t presses = x11typing::erasePresses(rule, erased);
      if (presses != fewest) *exact = false;
      fewest = std::min(fewest, presses);
    }
    DictationAXLog::write([&] {
      std::string names;
      for (const auto rule : rules) {
        names += rule == x11typing::LineErase::character ? " lineEditor"
                 : rule == x11typing::LineErase::codePoint ? " codePoint" : " byte";
      }
      return "postBackspaces terminal erases by" + names + (*exact ? "" : " (they differ: the fewest presses)");
    });
    return fewest + unknown;
  }

  std::shared_ptr<FocusedElement> last;
  pid_t lastPid = 0;
  std::optional<unsigned long> lastWindow;
  std::chrono::steady_clock::time_point lastFoundAt{};
  std::chrono::steady_clock::duration reuseFor = kReuseFor;

  // Whether the application of the last focused() lookup is (or may be) on
  // the accessibility bus: when it is and no element came back, the element
  // is unknown, not absent.
  bool lastLookupAccessible = false;
  // Whether that application let the lookup run into the time-out, or is
  // skipped for having done so.
  bool lastLookupUnanswered = false;

  std::map<pid_t, std::chrono::steady_clock::time_point> unresponsiveUntil;

  // Every edit begins with collapseLeftoverSelection(), before the searches
  // for the focused element, which may take a while: the window that had
  // focus then is where the edit's keys go, or none of them. A backend
  // primitive called on its own uses the window it starts in.
  std::optional<unsigned long> operationWindow;
  std::chrono::steady_clock::time_point operationBegan{};
  bool inOperation = false;

  void beginOperation() {
    operationWindow = keyboard.focusedWindow();
    operationBegan = std::chrono::steady_clock::now();
    inOperation = true;
  }
  std::optional<unsigned long> targetWindow() {
    if (inOperation && std::chrono::steady_clock::now() - operationBegan < kOperationSpan) return operationWindow;
    return keyboard.focusedWindow();
  }
  // The accessible text edits, checked by reading back; remembers the
  // applications that count offsets otherwise or ignore writes.
  atspitext::AtspiTextEditor editor;
  std::string roleOf(const std::shared_ptr<FocusedElement>& element) {
    return element ? element->roleSignature() : "noFocus";
  }

  // The field, where it can be read back: a terminal's text is its screen
  // (a prompt, wrapped lines), not the line being typed.
  std::optional<TextSnapshot> readOf(const std::shared_ptr<FocusedElement>& element) {
    return element && element->hasText() && !element->isTerminal() ? editor.readChecked(*element) : std::nullopt;
  }


  // Types the chunks, waiting `delay` after each. Characters that need a
  // spare keycode take the clean spares in turn; when none is left, waits
  // (bounded) until the application has shown the keys typed so far or
  // answered a ping; when it does neither, goes on after the bound and fails
  // the run, since nothing confirms what arrived. At the end, waits
  // (bounded) for the field to show the text when it can be read. Returns
  // the field as last read. In a terminal nothing confirms what its program
  // read, the ping included: a ping it leaves unanswered fails nothing.
  Expected<std::optional<TextSnapshot>, InjectionError> typeChunks(const std::vector<std::string>& chunks,
                                                                   double delay, const FocusedElement* element,
                                                                   const std::optional<TextSnapshot>& before,
                                                                   bool terminal, std::optional<unsigned long> window) {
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
    // Whether the field shows `typed` at the caret it had before, which is how
    // it must read once the application has processed the keys.
    auto shows = [&](const TextSnapshot& now, const std::string& typed) {
      const std::size_t at = element->units().byteIndex(before->text, static_cast<std::size_t>(before->caret));
      const std::string expected = shownText(before->text.substr(0, at) + typed + before->text.substr(at));
      return terminal ? withoutWraps(shownText(now.text)) == withoutWraps(expected) : shownText(now.text) == expected;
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
      last = settle(*element, idle, readBackCap(idle, keys.size()),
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

  // Where the accessible route cannot empty a field, keys can: select all
  // in it, then erase. Only in a field that says it takes keys (a browser's
  // field offers no accessible edit), or in the document view of a word
  // processor that shows no text on the bus; never in a password field, nor
  // in a terminal, where Control+A selects nothing.
  bool clearsByKeys(const FocusedElement& element) {
    static const std::set<std::string> kDocumentsWithoutText = {"abiword"};
    if (element.isPasswordField() || element.isTerminal()) return false;
    return element.takesKeys() || kDocumentsWithoutText.count(element.applicationName()) > 0;
  }

  Expected<void, InjectionError> clearByKeys(const FocusedElement& element, std::optional<unsigned long> window) {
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

  // While the user holds the hotkey's modifiers, keys need the modifiers
  // released under the user's fingers: an editable field that takes the edit
  // through accessibility gets it that way instead, verified by reading it
  // back. False, with the field as it was, when it does not take it.
  bool editsThroughAccessibility(const std::shared_ptr<FocusedElement>& element,
                                 const std::optional<TextSnapshot>& before) {
    return element && before && !before->selection && keyboard.userModifiersHeld() && editor.takesEdits(*element);
  }

};

AtspiXTestTextInjectorBackend::AtspiXTestTextInjectorBackend(Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->keyboard.setConfirmWait(options.keymapConfirmWait);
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
    auto typed = impl_->typeChunks(chunks, delaySeconds, element.get(), before, impl_->isTerminal(element), window);
    impl_->rememberTyped(joined);
    if (!typed) return unexpected(typed.error());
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
    presses = impl_->pressesForTyped(count, terminal, element, &exact);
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
    after = settle(*element, impl_->options.settleWait, impl_->options.settleWait,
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

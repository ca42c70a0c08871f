#pragma once
// The typing backend's state and its parts, private to this folder: finding
// the target (AtspiXTestTextInjectorTarget.cpp), typing and erasing by keys
// (AtspiXTestTextInjectorKeys.cpp); the public operations are in
// AtspiXTestTextInjectorBackend.cpp. Main thread only, as the backend.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "AtspiXTestTextInjectorBackend.h"
#include "Platform/AtspiText/AtspiFocusedText.h"
#include "Platform/AtspiText/AtspiTextEditor.h"
#include "QuendrixCore/Typing/DictationAXLog.h"
#include "QuendrixCore/Typing/TypedKeysTail.h"
#include "UserKeyPresses.h"
#include "XTestKeyboard.h"

namespace quendrix::x11typing::injector {

using atspitext::FocusedElement;
using atspitext::TextSnapshot;

inline constexpr std::size_t kQuoteMax = 80;
inline constexpr std::chrono::milliseconds kSettlePoll{5};
// How long a focused element found stays good without a new search.
inline constexpr std::chrono::seconds kReuseFor{2};

inline std::string q(std::string_view text) { return DictationAXLog::q(text, kQuoteMax); }

inline std::string fmtRange(const std::optional<TextSnapshot>& snapshot) { return atspitext::rangeText(snapshot); }

inline void sleepSeconds(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Polls the field until `done` holds for what it reads, or it has shown no
// change for `idle` while `working()` says the application is not busy
// either: an application that is still taking the keys (a busy machine, one
// that stalled a moment, a browser's page working through a backlog of keys
// before it shows any) gets more time, at its own pace, up to `cap`. A field
// that cannot be read at a moment (a tree that lags behind the keys) is
// unknown, not done.
template <class Working, class Done>
std::optional<TextSnapshot> settleWhileWorking(const FocusedElement& element, std::chrono::milliseconds idle,
                                               Working working, std::chrono::milliseconds cap, Done done) {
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
    if (now - started >= cap) return snapshot;
    if (now - lastChange >= idle) {
      if (!working()) return snapshot;
      lastChange = now;
    }
    std::this_thread::sleep_for(kSettlePoll);
  }
}

// The same for an application whose work is not looked at.
template <class Done>
std::optional<TextSnapshot> settle(const FocusedElement& element, std::chrono::milliseconds idle,
                                   std::chrono::milliseconds cap, Done done) {
  return settleWhileWorking(element, idle, [] { return false; }, cap, done);
}

// How long, at most, typed keys may take to show: the idle bound, and a
// slow application's pace for each key on top.
inline std::chrono::milliseconds readBackCap(std::chrono::milliseconds idle, std::size_t keys) {
  return idle * 2 + std::chrono::milliseconds(100) * static_cast<long>(keys);
}

// A terminal's text holds a line break wherever a long line wraps: the
// same text, as far as typing goes.
inline std::string withoutWraps(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  return text;
}

// Gecko pads each emoji of its accessible text with U+FEFF, and an editable
// web element keeps a typed space at the end of a line as a no-break space
// (U+00A0) so that it shows: the field's text as the user sees it.
inline std::string shownText(std::string text) {
  static const std::string kPad = "\uFEFF";
  for (std::size_t at = text.find(kPad); at != std::string::npos; at = text.find(kPad, at)) text.erase(at, kPad.size());
  static const std::string kNoBreakSpace = "\u00A0";
  for (std::size_t at = text.find(kNoBreakSpace); at != std::string::npos; at = text.find(kNoBreakSpace, at)) {
    text.replace(at, kNoBreakSpace.size(), " ");
  }
  return text;
}

}  // namespace quendrix::x11typing::injector

namespace quendrix {

struct AtspiXTestTextInjectorBackend::Impl {
  using FocusedElement = atspitext::FocusedElement;
  using TextSnapshot = atspitext::TextSnapshot;

  Options options;
  x11typing::XTestKeyboard keyboard;
  // The accessible text edits, checked by reading back; remembers the
  // applications that count offsets otherwise or ignore writes.
  atspitext::AtspiTextEditor editor;

  // --- Finding the target (AtspiXTestTextInjectorTarget.cpp) ---

  // The focused element of the application that owns the X input focus.
  // Matching by process keeps us from finding the field that another
  // application marked focused a moment before the switch.
  std::shared_ptr<FocusedElement> focused();

  // Whether the focused window is a terminal: its element says so, or its
  // window class is a known terminal (a terminal's focused element may be
  // its tab, or it is not on the accessibility bus at all).
  bool isTerminal(const std::shared_ptr<FocusedElement>& element);

  std::string roleOf(const std::shared_ptr<FocusedElement>& element);

  // The field, where it can be read back: a terminal's text is its screen
  // (a prompt, wrapped lines), not the line being typed.
  std::optional<TextSnapshot> readOf(const std::shared_ptr<FocusedElement>& element);

  // Every edit begins with collapseLeftoverSelection(), before the searches
  // for the focused element, which may take a while: the window that had
  // focus then is where the edit's keys go, or none of them. A backend
  // primitive called on its own uses the window it starts in.
  void beginOperation();
  std::optional<unsigned long> targetWindow();

  std::shared_ptr<FocusedElement> last;
  pid_t lastPid = 0;
  std::optional<unsigned long> lastWindow;
  std::chrono::steady_clock::time_point lastFoundAt{};
  std::chrono::steady_clock::duration reuseFor = x11typing::injector::kReuseFor;

  // Whether the application of the last focused() lookup is (or may be) on
  // the accessibility bus: when it is and no element came back, the element
  // is unknown, not absent.
  bool lastLookupAccessible = false;
  // Whether that application let the lookup run into the time-out, or is
  // skipped for having done so.
  bool lastLookupUnanswered = false;

  std::map<pid_t, std::chrono::steady_clock::time_point> unresponsiveUntil;

  std::optional<unsigned long> operationWindow;
  std::chrono::steady_clock::time_point operationBegan{};
  bool inOperation = false;

  // --- Typing and erasing by keys (AtspiXTestTextInjectorKeys.cpp) ---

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
                                                                   bool terminal, std::optional<unsigned long> window);

  // What was typed as keys into the focused window lately, for fields that
  // cannot be read: the presses that erase a character depend on the
  // character (a terminal's line editing, an application that erases a
  // combining mark on its own), so they are counted from what was typed.
  TypedKeysTail typedTail;
  // Key presses that reach the tail's window and that we did not send: the
  // user typing there between our keys and an erase moves what the erase's
  // BackSpaces reach, so the tail is no longer known.
  x11typing::UserKeyPresses userKeys;
  // Before a key run into `window`: watches it from its first run on, and
  // forgets the tail when someone else typed there since our last keys.
  void lookForUserKeysBefore(std::optional<unsigned long> window);
  // Whether someone else typed into the watched window since the last look
  // (while our keys went in, or since).
  bool userTypedSinceLastLook(const char* operation);
  // The tail's name for the window that has the focus now.
  std::string keyTarget() {
    const auto window = keyboard.focusedWindow();
    return window ? std::to_string(*window) : std::string();
  }

  // BackSpace presses that erase the last `count` characters typed into a
  // field that cannot be read, counted from what we typed there. None, and
  // nothing to press, when they were not all typed there by us as keys (the
  // field holds the user's text before ours, or keys went to another window
  // since), or when, in a terminal, they reach a line its program has
  // already taken. In a terminal, as the programs it runs edit their lines;
  // where those may erase differently (several tabs, settings that cannot be
  // read) the fewest presses any of them needs, with `exact` false.
  // Elsewhere, as the application's toolkit erases.
  std::optional<std::size_t> pressesForTyped(int count, bool terminal, const std::shared_ptr<FocusedElement>& element,
                                             bool* exact);

  // Where the accessible route cannot empty a field, keys can: select all
  // in it, then erase. Only in a field that says it takes keys (a browser's
  // field offers no accessible edit), or in the document view of a word
  // processor that shows no text on the bus; never in a password field, nor
  // in a terminal, where Control+A selects nothing.
  // Whether the focused window's application (its process and those it
  // started: a browser's pages) is at work, so a field it has not updated
  // yet may still take what was sent. Never our own process.
  bool applicationBusy();
  bool clearsByKeys(const FocusedElement& element);
  Expected<void, InjectionError> clearByKeys(const FocusedElement& element, std::optional<unsigned long> window);

  // While the user holds the hotkey's modifiers, keys need the modifiers
  // released under the user's fingers: an editable field that takes the edit
  // through accessibility gets it that way instead, verified by reading it
  // back. False, with the field as it was, when it does not take it.
  bool editsThroughAccessibility(const std::shared_ptr<FocusedElement>& element,
                                 const std::optional<TextSnapshot>& before);
};

}  // namespace quendrix

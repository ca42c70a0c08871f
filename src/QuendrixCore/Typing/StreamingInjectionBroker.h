#pragma once
// The live typer of one streaming dictation: types the settled part of each
// partial transcript and corrects what it typed before, so that the field
// always shows the latest settled partial, then commits the final text the
// same way.
//
// Partials are typed only into a field whose text can be read back: the
// field's text before the caret is read before the first text goes in, and
// every later correction starts from what the field is seen to hold after
// it, so that no BackSpace reaches text that was there before the
// dictation. A field that cannot be read (a terminal, a document without
// accessible text, an element the search did not find) gets the final text
// alone, typed whole. Every text is typed in one normal form (NFC), so that
// a partial and its final never differ by form alone.
//
// A keyboard grab (a grabbed hotkey's press, a desktop running a key
// binding's command) takes the focus from the field for its own time without
// moving it: its element is hidden and only its window is known. That is no
// focus move: nothing is typed or erased while it lasts, and typing goes on
// once the same element shows again. Another element or window ends live
// typing for the dictation.
//
// Main thread only, one call at a time. The caller passes the time of each
// call, so the debounce needs no timer. Lives for one dictation.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuendrixCore/Support/Expected.h"
#include "QuendrixCore/Typing/FocusIdentity.h"
#include "QuendrixCore/Typing/InjectionError.h"
#include "QuendrixCore/Typing/TextInjector.h"

namespace quendrix {

struct PartialOutcome {
  enum class Kind {
    injected,             // `text` was typed and is now the last injected partial
    skippedNoChange,      // the trimmed partial equals what is typed already
    skippedDebounced,     // it differs, but the last typing is too recent
    skippedFocusChanged,  // keyboard focus moved to another element: live typing stopped
    skippedUnreadable,    // the field cannot be read back: only the final text is typed
    heldFocusHidden,      // the element typed into is hidden for a moment (a keyboard grab): nothing typed
  };
  Kind kind = Kind::skippedNoChange;
  std::string text;  // only for injected

  static PartialOutcome injected(std::string text) { return {Kind::injected, std::move(text)}; }
  static PartialOutcome skippedNoChange() { return {Kind::skippedNoChange, {}}; }
  static PartialOutcome skippedDebounced() { return {Kind::skippedDebounced, {}}; }
  static PartialOutcome skippedFocusChanged() { return {Kind::skippedFocusChanged, {}}; }
  static PartialOutcome skippedUnreadable() { return {Kind::skippedUnreadable, {}}; }
  static PartialOutcome heldFocusHidden() { return {Kind::heldFocusHidden, {}}; }

  friend bool operator==(const PartialOutcome&, const PartialOutcome&) = default;
};

struct FinalOutcome {
  std::string previousPartial;  // what was typed before the commit
  std::string finalText;        // the committed text

  friend bool operator==(const FinalOutcome&, const FinalOutcome&) = default;
};

class StreamingInjectionBroker {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs once, just before the first text of the dictation is typed (the
  // coordinator arms it with the clearing of the field).
  using PreFirstInjectAction = std::function<Expected<void, InjectionError>()>;

  // `injector` is not owned and must outlive the broker.
  StreamingInjectionBroker(TextInjector& injector, double debounceIntervalSeconds)
      : injector_(injector), debounceInterval_(debounceIntervalSeconds) {}
  StreamingInjectionBroker(const StreamingInjectionBroker&) = delete;
  StreamingInjectionBroker& operator=(const StreamingInjectionBroker&) = delete;

  TextInjector& injector() const { return injector_; }
  double debounceInterval() const { return debounceInterval_; }
  const std::string& lastInjectedPartial() const { return lastInjectedPartial_; }
  // The focus identity of the element live typing goes into; empty before
  // the first partial, when it could not be told, and once the focus moved
  // elsewhere.
  std::string typedIntoElement() const { return focusLost_ ? std::string() : typedIntoElement_; }
  std::optional<Clock::time_point> lastInjectedAt() const { return lastInjectedAt_; }

  const std::optional<PreFirstInjectAction>& preFirstInjectAction() const { return preFirstInjectAction_; }
  void setPreFirstInjectAction(std::optional<PreFirstInjectAction> action) { preFirstInjectAction_ = std::move(action); }

  // Types the partial cut back to its last word boundary, correcting the last
  // one. Fails with the pre-first-inject action's or the injector's error,
  // leaving what was typed as it was recorded; fails with
  // keyboardEventCreationFailed, erasing nothing, when the field no longer
  // shows the text before the dictation followed by what was typed. While
  // the element typed into is hidden, holds the partial (heldFocusHidden).
  Expected<PartialOutcome, InjectionError> handlePartial(std::string_view partial, Clock::time_point now);

  // Turns what is typed into the final text, without trimming or debounce.
  // When keyboard focus moved to another element since the last partial, the
  // final text is typed whole where the caret is now and nothing is erased.
  // Where the field can be read, success means it was seen to hold the final
  // text after the text before the dictation; where it shows something else
  // before the commit, nothing is erased or typed and the commit fails.
  // While the element typed into is hidden it fails with noFocusedElement,
  // typing nothing and keeping what was typed, so that a later commit
  // corrects it.
  Expected<FinalOutcome, InjectionError> commitFinal(std::string_view finalText);

  // Erases what the broker typed (nothing when focus moved elsewhere since)
  // and forgets it. After a correction that failed part-way the field may
  // hold the old partial, the new one or something between (a character the
  // application dropped): what the field shows after the text before the
  // dictation is erased when it is such a remnant; when it is not, or the
  // field cannot be read, nothing is erased and the discard fails, so the
  // text before the dictation is never erased. While the element typed into
  // is hidden it fails with noFocusedElement, erasing nothing and keeping
  // what was typed. The pre-first-inject action stays as it is.
  Expected<void, InjectionError> discardInjectedPartial();

  // Forgets what was typed without touching the focused application.
  void reset();

  // "hello world" -> "hello "; "hello " -> "hello"; "hello" -> "".
  static std::string trimToLastWordBoundary(std::string_view text);

 private:
  // Where the focus is now against the element the last partial was typed
  // into (unknown before the first): another element or window (moved), or
  // that element hidden while its window keeps the focus, as a keyboard grab
  // does for its own time (elementHidden).
  FocusComparison focusSinceLastPartial(const std::string& current) const;
  // Whether a field judged unreadable where only its window was known may be
  // read now: an element of that window shows.
  bool fieldMayBeReadableNow();
  Expected<void, InjectionError> runPreFirstInjectAction();

  // What the field shows of the broker's typing now, after the text it held
  // before the first partial: the text to correct from. Unknown (none) when
  // the field shows something that typing and its failures cannot explain:
  // the user's own text or caret moved, or the field cannot be read after a
  // failure.
  std::optional<std::string> typedTextShown();
  // The same, or keyboardEventCreationFailed (traced as `caller`'s) when it
  // is unknown: nothing may be erased then.
  Expected<std::string, InjectionError> typedTextShownOrRefuse(std::string_view caller);
  // Whether `shown` may be what a correction from the last partial to the
  // failed one left: a prefix of the old text, or the new text with
  // characters the application dropped.
  bool remnantOfFailedCorrection(std::string_view shown) const;
  // Whether the field now reads as the text before the dictation followed by
  // `typed` (true when it cannot be read at this moment).
  bool fieldShows(std::string_view typed);

  TextInjector& injector_;
  const double debounceInterval_;

  std::string lastInjectedPartial_;
  std::optional<std::string> failedPartial_;  // the text a failed correction was typing
  // The field's text before the caret when the first partial was typed;
  // none while nothing is typed live.
  std::optional<std::string> textBefore_;
  bool finalOnly_ = false;  // the field cannot be read back: partials are not typed
  std::string unreadableIn_;  // the focus identity when the field was found unreadable
  std::optional<Clock::time_point> lastInjectedAt_;
  std::optional<PreFirstInjectAction> preFirstInjectAction_;
  std::string typedIntoElement_;  // identity of the element the last partial went into
  bool focusLost_ = false;        // focus moved mid-dictation: no more live typing
};

}  // namespace quendrix

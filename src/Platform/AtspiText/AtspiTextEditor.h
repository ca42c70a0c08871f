#pragma once
// Edits the text of an accessible element through AT-SPI and checks every
// edit by reading the field back: the insert at the caret (with the
// whole-text rewrite where a toolkit's insert pads or drops text), the
// replacement of the text before the caret, the collapse of a leftover
// selection and the emptying of a field. Shared by the typing backends of
// every session type; which element has focus is theirs to find.
//
// Main thread only. Remembers, per application, offset units that differ
// from what the toolkit says and whether the application ignores writes.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Platform/AtspiText/AtspiFocusedText.h"
#include "QuendrixCore/Support/Expected.h"
#include "QuendrixCore/Typing/InjectionError.h"

namespace quendrix::atspitext {

using atspitext::FocusedElement;
using atspitext::TextSnapshot;

// "(location,length)" of the selection, or of the caret when nothing is
// selected; "nil" when the field could not be read. For trace lines.
std::string rangeText(const std::optional<TextSnapshot>& snapshot);

class AtspiTextEditor {
 public:
  // The field, when its offsets can be trusted (the unit is corrected and
  // remembered when only the other unit fits); otherwise unknown.
  std::optional<TextSnapshot> readChecked(FocusedElement& element);
  // Collapses a non-empty selection to its end; with nothing selected
  // nothing moves. Returns the field as read after it.
  std::optional<TextSnapshot> collapse(const FocusedElement& element, std::optional<TextSnapshot> snapshot);

  // Inserts `text` at the caret and leaves the caret after it. Fails with
  // unsupportedElement, leaving the field as it was, when the element takes
  // no edit (not editable, a password field, an application that ignores
  // writes) or the field does not read back as expected.
  Expected<void, InjectionError> insertAtCaret(FocusedElement& element, std::string_view text);

  // Replaces the text between offset `start` and the caret of `before` with
  // `inserted`, checked by reading back; on a mismatch the field is put
  // back as it was and false returned.
  bool replaceBeforeCaret(const FocusedElement& element, const TextSnapshot& before, int start,
                          std::string_view inserted);

  // Empties an editable field through its own text interface.
  Expected<void, InjectionError> clear(FocusedElement& element);

  // The field's text before its caret; none for a password field, a
  // terminal or an unreadable one.
  std::optional<std::string> textBeforeCaret(FocusedElement& element);

  // Whether `element` is a password field, which takes nothing from us by
  // any route (the insert, keys, BackSpaces); says so in the trace of
  // `operation`.
  bool refusesInput(const FocusedElement* element, std::string_view operation) const;

  // Whether the element takes edits through accessibility at all.
  bool takesEdits(const FocusedElement& element) const;

  // Applies what was learnt about the element's application.
  void adopt(FocusedElement& element) const;

 private:
  bool checkUnits(FocusedElement& element, const TextSnapshot& snapshot);

  // Offset units learnt from applications that count otherwise than their
  // toolkit says.
  std::map<std::string, OffsetUnit> learntOffsets_;
  // Applications that answer accessibility writes with success and change
  // nothing (Firefox).
  std::set<std::string> ignoresWrites_;
};

}  // namespace quendrix::atspitext

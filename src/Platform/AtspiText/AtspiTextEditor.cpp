#include "AtspiTextEditor.h"

#include "QuendrixCore/Support/Unicode.h"
#include "QuendrixCore/Typing/DictationAXLog.h"

namespace quendrix::atspitext {


namespace {

constexpr std::size_t kQuoteMax = 80;

std::string q(std::string_view text) { return DictationAXLog::q(text, kQuoteMax); }

std::string fmtRange(const std::optional<TextSnapshot>& snapshot) { return rangeText(snapshot); }

}  // namespace

std::string rangeText(const std::optional<TextSnapshot>& snapshot) {
  if (!snapshot) return "nil";
  const int start = snapshot->selection ? snapshot->selection->start : snapshot->caret;
  const int length = snapshot->selection ? snapshot->selection->end - snapshot->selection->start : 0;
  return "(" + std::to_string(start) + "," + std::to_string(length) + ")";
}

void AtspiTextEditor::adopt(FocusedElement& element) const {
  auto learnt = learntOffsets_.find(element.application());
  if (learnt != learntOffsets_.end()) element.setOffsetUnit(learnt->second);
}

bool AtspiTextEditor::refusesInput(const FocusedElement* element, std::string_view operation) const {
  if (!element || !element->isPasswordField()) return false;
  DictationAXLog::write([&] {
    return std::string(operation) + " refused: a password field role=" + element->roleSignature();
  });
  return true;
}

bool AtspiTextEditor::takesEdits(const FocusedElement& element) const {
  return !ignoresWrites_.count(element.application()) && element.isEditable() && !element.isPasswordField();
}

bool AtspiTextEditor::checkUnits(FocusedElement& element, const TextSnapshot& snapshot) {
  if (element.units().offsetLength(snapshot.text) == static_cast<std::size_t>(snapshot.count)) return true;
  const OffsetUnit other = element.units().offsets == OffsetUnit::utf16 ? OffsetUnit::codePoints : OffsetUnit::utf16;
  ToolkitTextUnits otherUnits = element.units();
  otherUnits.offsets = other;
  if (otherUnits.offsetLength(snapshot.text) != static_cast<std::size_t>(snapshot.count)) return false;
  element.setOffsetUnit(other);
  learntOffsets_[element.application()] = other;
  DictationAXLog::write([&] {
    return "offsets of " + element.roleSignature() + " count " +
           (other == OffsetUnit::utf16 ? "UTF-16 units" : "code points");
  });
  return true;
}

std::optional<TextSnapshot> AtspiTextEditor::readChecked(FocusedElement& element) {
  auto snapshot = element.read();
  if (snapshot && !checkUnits(element, *snapshot)) return std::nullopt;
  return snapshot;
}

std::optional<TextSnapshot> AtspiTextEditor::collapse(const FocusedElement& element,
                                                      std::optional<TextSnapshot> snapshot) {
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

Expected<void, InjectionError> AtspiTextEditor::insertAtCaret(FocusedElement& element, std::string_view text) {
  auto giveUp = [] {
    DictationAXLog::write([] { return std::string("attemptAccessibilityInsert \u2192 unsupportedElement"); });
    return unexpected(InjectionError::unsupportedElement);
  };
  if (ignoresWrites_.count(element.application())) {
    DictationAXLog::write([&] {
      return "attemptAccessibilityInsert application ignores accessibility writes role=" + element.roleSignature();
    });
    return giveUp();
  }
  if (!element.isEditable() || element.isPasswordField()) {
    DictationAXLog::write(
        [&] { return "attemptAccessibilityInsert element takes no text edit role=" + element.roleSignature(); });
    return giveUp();
  }
  // Read with its offsets checked: the caret and the expected text are
  // computed from them, and a text whose offsets cannot be trusted is not
  // written at a guessed place.
  auto before = readChecked(element);
  DictationAXLog::write([&] {
    return "attemptAccessibilityInsert PRE role=" + element.roleSignature() + " sel=" + fmtRange(before) +
           " payload=" + q(text);
  });
  if (!before) return giveUp();
  if (before->selection) {
    DictationAXLog::write([&] {
      return "attemptAccessibilityInsert PRE-COLLAPSE: extended selection detected sel=" + fmtRange(before) +
             " \u2192 collapsing to its end";
    });
    before = collapse(element, before);
    if (!before || before->selection) return giveUp();
  }

  const int caret = before->caret;
  const std::size_t at = element.units().byteIndex(before->text, static_cast<std::size_t>(caret));
  const std::string expected = before->text.substr(0, at) + std::string(text) + before->text.substr(at);
  int target = caret + static_cast<int>(element.units().offsetLength(text));

  const bool inserted = element.insertText(caret, text);
  auto after = element.read();
  if (inserted && after && after->text == expected) {
    // The read-back's length tells how the field counts: an application
    // whose offsets are not what its toolkit says is found here, at the
    // first insert that makes a difference, and the caret goes by its count.
    checkUnits(element, *after);
    target = caret + static_cast<int>(element.units().offsetLength(text));
    DictationAXLog::write(
        [&] { return "attemptAccessibilityInsert AX-insertText=success postSetSel=" + fmtRange(after); });
    element.setCaret(target);
    auto placed = element.read();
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
  const bool set = element.setContents(expected);
  auto rewritten = element.read();
  DictationAXLog::write([&] {
    return "attemptAccessibilityInsert AX-setValue existingLen=" + std::to_string(text::graphemeCount(before->text)) +
           " combinedLen=" + std::to_string(text::graphemeCount(expected)) +
           " status=" + (set && rewritten && rewritten->text == expected ? "success" : "failure");
  });
  if (set && rewritten && rewritten->text == expected) {
    element.setCaret(target);
    return {};
  }
  // Both writes answered success and the field did not change: this
  // application ignores them.
  if (inserted && set && after && after->text == before->text && rewritten && rewritten->text == before->text) {
    ignoresWrites_.insert(element.application());
    DictationAXLog::write([] { return std::string("attemptAccessibilityInsert writes ignored by the application"); });
  }
  // Leave the field as it was, so whatever types the text next does not
  // double it.
  if (rewritten && rewritten->text != before->text) {
    element.setContents(before->text);
    element.setCaret(caret);
  }
  return giveUp();
}

bool AtspiTextEditor::replaceBeforeCaret(const FocusedElement& element, const TextSnapshot& before, int start,
                                         std::string_view inserted) {
  const auto units = element.units();
  const std::size_t from = units.byteIndex(before.text, static_cast<std::size_t>(start));
  const std::size_t to = units.byteIndex(before.text, static_cast<std::size_t>(before.caret));
  const std::string expected = before.text.substr(0, from) + std::string(inserted) + before.text.substr(to);
  bool ok = start == before.caret || element.deleteText(start, before.caret);
  if (ok && !inserted.empty()) ok = element.insertText(start, inserted);
  auto after = element.read();
  if (ok && after && after->text == expected) {
    element.setCaret(start + static_cast<int>(units.offsetLength(inserted)));
    return true;
  }
  if (after && after->text != before.text) {
    element.setContents(before.text);
    element.setCaret(before.caret);
  }
  return false;
}

Expected<void, InjectionError> AtspiTextEditor::clear(FocusedElement& element) {
  // Only a field that says it is editable is emptied, and only through its
  // own text interface: a blind select-all and delete would hit whatever has
  // focus (a document, a file list). A password field is never emptied:
  // its text cannot be read back, and it is the one field where losing what
  // the user typed costs most.
  if (!takesEdits(element)) {
    DictationAXLog::write(
        [&] { return "clearFocusedField element takes no text edit role=" + element.roleSignature(); });
    return unexpected(InjectionError::unsupportedElement);
  }
  auto before = element.read();
  DictationAXLog::write(
      [&] { return "clearFocusedField PRE role=" + element.roleSignature() + " sel=" + fmtRange(before); });
  if (!before) return unexpected(InjectionError::unsupportedElement);
  if (!before->text.empty()) {
    element.deleteText(0, static_cast<int>(element.units().offsetLength(before->text)));
    auto after = element.read();
    if (!after || !after->text.empty()) {
      element.setContents("");
      after = element.read();
    }
    if (!after || !after->text.empty()) return unexpected(InjectionError::unsupportedElement);
  }
  element.setCaret(0);
  DictationAXLog::write([&] { return "clearFocusedField POST sel=" + fmtRange(element.read()); });
  return {};
}

std::optional<std::string> AtspiTextEditor::textBeforeCaret(FocusedElement& element) {
  // A terminal's text is its screen (the prompt, wrapped lines), not the
  // line its program edits.
  if (element.isPasswordField() || element.isTerminal() || !element.hasText()) return std::nullopt;
  auto snapshot = readChecked(element);
  if (!snapshot || snapshot->caret < 0) return std::nullopt;
  const auto end = element.units().byteIndex(snapshot->text, static_cast<std::size_t>(snapshot->caret));
  return snapshot->text.substr(0, end);
}

}  // namespace quendrix::atspitext

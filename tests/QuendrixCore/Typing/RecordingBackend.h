#pragma once
// A TextInjectorBackend that records every call as one line and can be told
// to fail, for tests of the injector and the broker. It keeps the text of a
// field with the caret at its end, as the calls that work change it, and
// reads it back unless told the field cannot be read.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "QuendrixCore/Support/Unicode.h"
#include "QuendrixCore/Typing/TextInjectorBackend.h"

namespace quendrix::testing {

class RecordingBackend final : public TextInjectorBackend {
 public:
  bool trusted = true;
  std::optional<InjectionError> insertFails;
  std::optional<InjectionError> keystrokesFail;
  std::optional<InjectionError> backspacesFail;
  std::optional<InjectionError> clearFails;
  std::string focusedElement = "field-1";
  std::vector<std::string> calls;
  std::string field;      // the field's text before the caret
  bool readable = true;   // focusedTextBeforeCaret() reads `field`
  int backspacesLost = 0; // the next this many BackSpaces erase nothing

  bool isAccessibilityTrusted() override {
    calls.push_back("trust");
    return trusted;
  }
  Expected<void, InjectionError> attemptAccessibilityInsert(std::string_view text) override {
    calls.push_back("insert " + std::string(text));
    if (insertFails) return unexpected(*insertFails);
    field += text;
    return {};
  }
  Expected<void, InjectionError> postSyntheticKeystrokes(const std::vector<std::string>& chunks,
                                                         double delaySeconds) override {
    std::string line = "keys";
    for (const auto& c : chunks) line += " [" + c + "]";
    calls.push_back(line);
    lastDelay = delaySeconds;
    if (keystrokesFail) return unexpected(*keystrokesFail);
    for (const auto& c : chunks) field += c;
    return {};
  }
  Expected<void, InjectionError> postBackspaces(int count, double delaySeconds) override {
    calls.push_back("backspace " + std::to_string(count));
    lastDelay = delaySeconds;
    if (backspacesFail) return unexpected(*backspacesFail);
    const int lost = std::min(count, backspacesLost);
    backspacesLost -= lost;
    const auto bounds = text::graphemeBoundaries(field);
    field.resize(bounds[bounds.size() - 1 - std::min<std::size_t>(bounds.size() - 1, count - lost)]);
    return {};
  }
  void collapseLeftoverSelection() override { calls.push_back("collapse"); }
  Expected<void, InjectionError> clearFocusedField() override {
    calls.push_back("clear");
    if (clearFails) return unexpected(*clearFails);
    field.clear();
    return {};
  }
  std::string focusedElementIdentity() override { return focusedElement; }
  std::optional<std::string> focusedTextBeforeCaret() override {
    if (!readable) return std::nullopt;
    return field;
  }

  // The calls without the trust checks and collapses, which most cases do
  // not care about.
  std::vector<std::string> edits() const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c != "trust" && c != "collapse") out.push_back(c);
    return out;
  }

  double lastDelay = -1;
};

}  // namespace quendrix::testing

#pragma once
// A TextInjectorBackend over one simulated text field with the caret at its
// end: inserts and keystrokes append, backspaces remove characters, clearing
// empties it. Every call is recorded, and each kind can be told to fail.
// Main thread only.

#include <optional>
#include <string>
#include <vector>

#include "QuendrixCore/Support/Unicode.h"
#include "QuendrixCore/Typing/TextInjectorBackend.h"

namespace quendrix::testing {

class SimulatedFieldBackend final : public TextInjectorBackend {
 public:
  std::string field;
  std::string focusedElement = "field-1";
  bool trusted = true;
  bool readable = true;  // focusedTextBeforeCaret() can read the field
  std::optional<InjectionError> insertFails;
  std::optional<InjectionError> keystrokesFail;
  std::optional<InjectionError> backspacesFail;
  std::optional<InjectionError> clearFails;
  std::vector<std::string> calls;

  // Back to a working field holding `text`, with no calls recorded.
  void reset(std::string text = {}) {
    field = std::move(text);
    insertFails = keystrokesFail = backspacesFail = clearFails = std::nullopt;
    calls.clear();
  }

  bool isAccessibilityTrusted() override { return trusted; }
  Expected<void, InjectionError> attemptAccessibilityInsert(std::string_view text) override {
    calls.push_back("insert " + std::string(text));
    if (insertFails) return unexpected(*insertFails);
    field += text;
    return {};
  }
  Expected<void, InjectionError> postSyntheticKeystrokes(const std::vector<std::string>& chunks, double) override {
    std::string all;
    for (const auto& c : chunks) all += c;
    calls.push_back("keys " + all);
    if (keystrokesFail) return unexpected(*keystrokesFail);
    field += all;
    return {};
  }
  Expected<void, InjectionError> postBackspaces(int count, double) override {
    calls.push_back("backspace " + std::to_string(count));
    if (backspacesFail) return unexpected(*backspacesFail);
    auto bounds = text::graphemeBoundaries(field);
    const std::size_t characters = bounds.size() - 1;
    const std::size_t keep = count >= static_cast<int>(characters) ? 0 : characters - count;
    field.resize(bounds[keep]);
    return {};
  }
  void collapseLeftoverSelection() override {}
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
};

}  // namespace quendrix::testing

#pragma once
// A TextInjectorBackend that records every call as one line and can be told
// to fail, for tests of the injector and the broker.

#include <optional>
#include <string>
#include <vector>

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

  bool isAccessibilityTrusted() override {
    calls.push_back("trust");
    return trusted;
  }
  Expected<void, InjectionError> attemptAccessibilityInsert(std::string_view text) override {
    calls.push_back("insert " + std::string(text));
    if (insertFails) return unexpected(*insertFails);
    return {};
  }
  Expected<void, InjectionError> postSyntheticKeystrokes(const std::vector<std::string>& chunks,
                                                         double delaySeconds) override {
    std::string line = "keys";
    for (const auto& c : chunks) line += " [" + c + "]";
    calls.push_back(line);
    lastDelay = delaySeconds;
    if (keystrokesFail) return unexpected(*keystrokesFail);
    return {};
  }
  Expected<void, InjectionError> postBackspaces(int count, double delaySeconds) override {
    calls.push_back("backspace " + std::to_string(count));
    lastDelay = delaySeconds;
    if (backspacesFail) return unexpected(*backspacesFail);
    return {};
  }
  void collapseLeftoverSelection() override { calls.push_back("collapse"); }
  Expected<void, InjectionError> clearFocusedField() override {
    calls.push_back("clear");
    if (clearFails) return unexpected(*clearFails);
    return {};
  }
  std::string focusedElementIdentity() override { return focusedElement; }
  std::optional<std::string> textBeforeCaret;
  std::optional<std::string> focusedTextBeforeCaret() override { return textBeforeCaret; }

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

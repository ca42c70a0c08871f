#pragma once
// The published status of dictation and of rephrasing. Values; equal when the
// cases match and, for errors, the messages too.

#include <string>

namespace quendrix {

struct DictationState {
  enum class Kind { idle, recording, transcribing, error };
  Kind kind = Kind::idle;
  std::string message;  // the user text; only for error

  static DictationState idle() { return {Kind::idle, {}}; }
  static DictationState recording() { return {Kind::recording, {}}; }
  static DictationState transcribing() { return {Kind::transcribing, {}}; }
  static DictationState error(std::string message) { return {Kind::error, std::move(message)}; }

  bool isError() const { return kind == Kind::error; }
  // "Idle", "Recording…", "Transcribing…", "Error: " + message.
  std::string label() const;
  friend bool operator==(const DictationState&, const DictationState&) = default;
};

struct RephraseState {
  enum class Kind { idle, running, error };
  Kind kind = Kind::idle;
  std::string message;  // the user text; only for error

  static RephraseState idle() { return {Kind::idle, {}}; }
  static RephraseState running() { return {Kind::running, {}}; }
  static RephraseState error(std::string message) { return {Kind::error, std::move(message)}; }

  bool isError() const { return kind == Kind::error; }
  // "Idle", "Rephrasing…", "Rephrase error: " + message.
  std::string label() const;
  friend bool operator==(const RephraseState&, const RephraseState&) = default;
};

}  // namespace quendrix

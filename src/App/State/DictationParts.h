#pragma once
// What the dictation coordinator's parts share: one dictation, one finish, and
// the small formatters of their log lines. Only the coordinator's own files
// include it.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "App/State/DictationCoordinator.h"
#include "QuendrixCore/Support/Unicode.h"

namespace quendrix {

namespace dictationlog {

inline constexpr double kSampleRate = 16000.0;

inline std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

inline std::string seconds(std::size_t samples) { return fixed(static_cast<double>(samples) / kSampleRate, 2); }

// The shortest decimal that reads back as the same float: 0.0015.
inline std::string shortest(float value) {
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

inline const char* boolText(bool value) { return value ? "true" : "false"; }

inline std::string brokerText(const std::shared_ptr<StreamingInjectionBroker>& broker) {
  if (!broker) return "nil";
  return "obj@" + std::to_string(reinterpret_cast<std::uintptr_t>(broker.get()));
}

inline std::string firstCharacters(std::string_view text, std::size_t count) {
  return std::string(text::prefixGraphemes(text, count));
}

inline std::string quotedWithCount(std::string_view text) {
  return "\"" + firstCharacters(text, 80) + "\" (" + std::to_string(text::graphemeCount(text)) + "c)";
}

}  // namespace dictationlog

// How long a finish waits for a focused element that a keyboard grab hides:
// a grabbed key's own moment is a few milliseconds; a desktop holds the
// keyboard while the key that runs its binding is down.
inline constexpr std::chrono::milliseconds kFocusCheckInterval{25};
inline constexpr int kFocusChecks = 120;  // three seconds

// One recording, from its start to the end of its finish.
struct DictationCoordinator::Dictation {
  std::uint64_t generation = 0;
  // The profile active at the press: how this dictation streams and types,
  // to its end, whatever profile is chosen meanwhile.
  Profile profile;
  DictationSession session;
  bool degradedToFinalOnly = false;
  bool startedTyping = false;
  bool captureRunning = false;  // its capture start succeeded
  bool streaming = false;       // its streaming branch was started
  bool preloading = false;      // the load begun at its press has not ended
  std::shared_ptr<StreamingInjectionBroker> broker;  // its live typer, if any
  // The selected model this dictation tried to load, and why it failed.
  std::optional<WhisperModel> modelTried;
  std::optional<TranscriptionError> modelError;
};

// What one finish carries across its waits.
struct DictationCoordinator::Finish {
  std::shared_ptr<Dictation> dictation;
  std::shared_ptr<StreamingInjectionBroker> activeBroker;
  std::vector<float> trimmed;
  std::function<void()> done;
  int stopsPending = 0;  // the capture's stop and the stream's stop
  // The engine lane, held from the transcription to the end of the typing.
  Release engineLane;
  // Shown beside a typed text that the loaded model transcribed because the
  // selected one could not be prepared.
  std::optional<std::string> fallbackNote;
  // The element (or window) that had keyboard focus when the user ended the
  // recording: the only place its text may go. Empty when none could be told.
  std::string focusAtRelease;
  // What its live typer had typed when the recording ended.
  std::string partialInField;
  bool transcribed = false;  // a transcript was made (and is in the popover)
  int focusChecks = 0;       // how often the focus was found without its element
};

}  // namespace quendrix

#pragma once
// Per-profile choices of how a dictation types its text: what happens to
// partial transcripts, and what happens to the focused field at the start.

#include <optional>
#include <span>
#include <string_view>

namespace quendrix {

enum class StreamingMode {
  off,          // no streaming decoder; only the final text is typed
  liveReplace,  // partials are typed while the user speaks and corrected as they change
  finalOnly,    // the streaming decoder runs, but only the final text is typed
};

// Declaration order, which is the order of the streaming picker.
std::span<const StreamingMode> allStreamingModes();
std::string_view rawValue(StreamingMode mode);
// Exact, case-sensitive match of a raw value; anything else gives none.
std::optional<StreamingMode> streamingModeFromRawValue(std::string_view raw);
std::string_view displayName(StreamingMode mode);
// True for every mode but off.
bool driveStreamingDecoder(StreamingMode mode);
// True only for liveReplace.
bool injectsPartialsLive(StreamingMode mode);

// Every profile the application creates streams live; a stored profile that
// predates the setting keeps the behaviour it had, final text only.
inline constexpr StreamingMode kStreamingModeDefaultForNewProfiles = StreamingMode::liveReplace;
inline constexpr StreamingMode kStreamingModeDefaultForLegacyProfiles = StreamingMode::finalOnly;

enum class RecordStartBehavior {
  appendAtCursor,
  replaceFieldContents,  // the field is emptied before the first text of a dictation is typed
};

std::span<const RecordStartBehavior> allRecordStartBehaviors();
std::string_view rawValue(RecordStartBehavior behavior);
std::optional<RecordStartBehavior> recordStartBehaviorFromRawValue(std::string_view raw);
std::string_view displayName(RecordStartBehavior behavior);

inline constexpr RecordStartBehavior kRecordStartBehaviorDefault = RecordStartBehavior::appendAtCursor;

}  // namespace quendrix

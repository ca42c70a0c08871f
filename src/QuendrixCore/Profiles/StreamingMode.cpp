#include "QuendrixCore/Profiles/StreamingMode.h"

#include <array>

namespace quendrix {
namespace {

struct StreamingModeInfo {
  StreamingMode mode;
  std::string_view raw;
  std::string_view display;
};

constexpr std::array<StreamingModeInfo, 3> kStreamingModes{{
    {StreamingMode::off, "off", "Off"},
    {StreamingMode::liveReplace, "liveReplace", "Live (replace partials)"},
    {StreamingMode::finalOnly, "finalOnly", "Final only"},
}};

constexpr std::array<StreamingMode, 3> kStreamingModeOrder{StreamingMode::off, StreamingMode::liveReplace,
                                                           StreamingMode::finalOnly};

struct RecordStartInfo {
  RecordStartBehavior behavior;
  std::string_view raw;
  std::string_view display;
};

constexpr std::array<RecordStartInfo, 2> kRecordStartBehaviors{{
    {RecordStartBehavior::appendAtCursor, "appendAtCursor", "Append at cursor"},
    {RecordStartBehavior::replaceFieldContents, "replaceFieldContents", "Replace field contents"},
}};

constexpr std::array<RecordStartBehavior, 2> kRecordStartOrder{RecordStartBehavior::appendAtCursor,
                                                              RecordStartBehavior::replaceFieldContents};

const StreamingModeInfo& info(StreamingMode mode) { return kStreamingModes[static_cast<std::size_t>(mode)]; }
const RecordStartInfo& info(RecordStartBehavior behavior) {
  return kRecordStartBehaviors[static_cast<std::size_t>(behavior)];
}

}  // namespace

std::span<const StreamingMode> allStreamingModes() { return kStreamingModeOrder; }
std::string_view rawValue(StreamingMode mode) { return info(mode).raw; }
std::string_view displayName(StreamingMode mode) { return info(mode).display; }

std::optional<StreamingMode> streamingModeFromRawValue(std::string_view raw) {
  for (const auto& entry : kStreamingModes) {
    if (entry.raw == raw) return entry.mode;
  }
  return std::nullopt;
}

bool driveStreamingDecoder(StreamingMode mode) { return mode != StreamingMode::off; }
bool injectsPartialsLive(StreamingMode mode) { return mode == StreamingMode::liveReplace; }

std::span<const RecordStartBehavior> allRecordStartBehaviors() { return kRecordStartOrder; }
std::string_view rawValue(RecordStartBehavior behavior) { return info(behavior).raw; }
std::string_view displayName(RecordStartBehavior behavior) { return info(behavior).display; }

std::optional<RecordStartBehavior> recordStartBehaviorFromRawValue(std::string_view raw) {
  for (const auto& entry : kRecordStartBehaviors) {
    if (entry.raw == raw) return entry.behavior;
  }
  return std::nullopt;
}

}  // namespace quendrix

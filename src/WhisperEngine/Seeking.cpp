#include "WhisperEngine/Seeking.h"

#include <algorithm>

#include "WhisperEngine/Mel.h"

namespace quendrix::whisper {

namespace {
constexpr int kFramesPerSecond = kSampleRate / kHop;  // 100
}  // namespace

int encoderWindowFrames(std::size_t samples, const DecodeOptions& options, int maxFrames) {
  if (options.fullEncoderWindow) return maxFrames;
  const long needed = static_cast<long>((samples + kHop - 1) / kHop);
  auto wholeSeconds = [](long frames) { return (frames + kFramesPerSecond - 1) / kFramesPerSecond * kFramesPerSecond; };
  long frames;
  if (options.minimumEncoderWindowSeconds <= 0) {
    frames = wholeSeconds(needed + kFramesPerSecond);  // one second of margin, no minimum
  } else {
    frames = std::max<long>(static_cast<long>(options.minimumEncoderWindowSeconds) * kFramesPerSecond,
                            wholeSeconds(needed + 2 * kFramesPerSecond));
  }
  return static_cast<int>(std::min<long>(maxFrames, frames));
}

WindowEnd windowEnd(const std::vector<int>& tokens, const SpecialTokens& s, bool hitLimit) {
  const std::size_t n = tokens.size();
  auto timestamp = [&](std::size_t i) { return s.isTimestamp(tokens[i]); };
  if (n >= 2 && timestamp(n - 1) && !timestamp(n - 2)) {
    // The last segment is closed. The model ends the window there when it chose to; the token limit only paused it.
    if (!hitLimit) return {n, -1};
    return {n, tokens[n - 1] - s.timestampBegin};
  }
  for (std::size_t i = n; i-- > 1;) {
    if (timestamp(i) && timestamp(i - 1)) return {i, tokens[i - 1] - s.timestampBegin};
  }
  return {n, -1};
}

std::size_t repeatedTailStart(const std::vector<int>& tokens, const SpecialTokens& s) {
  const std::size_t n = tokens.size();
  auto same = [&](std::size_t a, std::size_t b) {
    return tokens[a] == tokens[b] || (s.isTimestamp(tokens[a]) && s.isTimestamp(tokens[b]));
  };
  std::size_t best = n;
  std::size_t bestLength = 0;
  for (std::size_t period = 1; 2 * period <= n; ++period) {
    // How far back from the end every token equals the one `period` before it.
    std::size_t length = 0;
    while (length + period < n && same(n - 1 - length, n - 1 - length - period)) ++length;
    if (length >= period && length > bestLength) {
      bestLength = length;
      best = n - length;
    }
  }
  return best;
}

}  // namespace quendrix::whisper

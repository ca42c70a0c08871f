#pragma once
// Where one decoding window ends and the next begins, how long the encoder window is, and where a run of repeated
// tokens starts. Pure functions over token ids, so that each rule can be shown on hand-made sequences.

#include <cstddef>
#include <vector>

#include "WhisperEngine/Tokenizer.h"
#include "WhisperEngine/WhisperEngine.h"

namespace quendrix::whisper {

// Encoder frames (10 ms each) for a clip of `samples` samples: the clip plus a margin, rounded up to whole seconds,
// at least the caller's minimum, at most `maxFrames` (the model's 30 s window); `maxFrames` when the full window is
// asked for.
int encoderWindowFrames(std::size_t samples, const DecodeOptions& options, int maxFrames);

struct WindowEnd {
  std::size_t keptTokens = 0;  // the window's result keeps tokens[0, keptTokens)
  int seekSteps = -1;          // the next window starts this many timestamp steps into this one; -1: after it
};

// Timestamped decoding of one window: text after the last complete segment (two timestamps in a row close one
// segment and open the next) is decoded again from that segment's end, in the next window. A window whose last
// segment is closed by a timestamp is done, unless the token limit (`hitLimit`) stopped it there.
WindowEnd windowEnd(const std::vector<int>& tokens, const SpecialTokens& specials, bool hitLimit);

// The index where a repeated tail begins: tokens from there on repeat the stretch just before them (any
// timestamp counts as equal to any other). Returns tokens.size() when the tail does not repeat at least once.
std::size_t repeatedTailStart(const std::vector<int>& tokens, const SpecialTokens& specials);

}  // namespace quendrix::whisper

#pragma once
// Choosing the next token: the rules that keep the decoder's output well-formed (no special tokens in the text,
// timestamps in pairs and never decreasing, an early first timestamp, no blank start), then greedy or top-K
// sampling.

#include <cstdint>
#include <random>
#include <vector>

#include "WhisperEngine/Tokenizer.h"

namespace quendrix::whisper {

struct SamplingRules {
  bool timestamps = true;
  bool suppressBlank = true;
  int blankToken = -1;     // the lone space, or -1 when the vocabulary has none
  int lastTimestamp = 0;   // timestamps above timestampBegin + lastTimestamp lie past the encoded audio
  int maxInitialTimestamp = -1;  // the first timestamp is at most this many steps; -1: no limit
  const std::vector<int>* suppressed = nullptr;  // further tokens never to sample, or none
};

// Sets to -infinity every logit the rules forbid after `sampled` (the tokens sampled so far in this attempt).
void applyRules(std::vector<float>& logits, const std::vector<int>& sampled, const SpecialTokens& specials,
                const SamplingRules& rules);

// log_softmax of the logits (after the rules).
void logSoftmax(const std::vector<float>& logits, std::vector<float>& out);

// The most likely token at temperature 0; above it, a draw among the topK most likely at that temperature.
int chooseToken(const std::vector<float>& logits, float temperature, int topK, std::mt19937_64& random);

}  // namespace quendrix::whisper

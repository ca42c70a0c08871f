#include "WhisperEngine/Sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace quendrix::whisper {

namespace {
constexpr float kForbidden = -std::numeric_limits<float>::infinity();

float logSumExp(const float* values, int n) {
  float maximum = kForbidden;
  for (int i = 0; i < n; ++i) maximum = std::max(maximum, values[i]);
  if (!std::isfinite(maximum)) return maximum;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += std::exp(static_cast<double>(values[i] - maximum));
  return maximum + static_cast<float>(std::log(sum));
}
}  // namespace

void applyRules(std::vector<float>& logits, const std::vector<int>& sampled, const SpecialTokens& s,
                const SamplingRules& rules) {
  const int vocabulary = static_cast<int>(logits.size());
  // Only text, timestamps and the end token may ever be sampled: every other special token stays out of the text.
  for (int t = s.endOfText + 1; t < s.timestampBegin && t < vocabulary; ++t) logits[t] = kForbidden;
  if (rules.suppressed) {
    for (int t : *rules.suppressed) {
      if (t >= 0 && t < vocabulary) logits[t] = kForbidden;
    }
  }
  if (!rules.timestamps) {
    for (int t = s.timestampBegin; t < vocabulary; ++t) logits[t] = kForbidden;
  } else {
    for (int t = s.timestampBegin + rules.lastTimestamp + 1; t < vocabulary; ++t) logits[t] = kForbidden;
  }
  if (rules.suppressBlank && sampled.empty()) {
    if (rules.blankToken >= 0) logits[rules.blankToken] = kForbidden;
    logits[s.endOfText] = kForbidden;
  }
  if (!rules.timestamps) return;

  const std::size_t n = sampled.size();
  const bool lastWasTimestamp = n >= 1 && s.isTimestamp(sampled[n - 1]);
  const bool penultimateWasTimestamp = n < 2 || s.isTimestamp(sampled[n - 2]);
  if (lastWasTimestamp) {
    if (penultimateWasTimestamp) {
      // A pair of timestamps (or the opening one) must be followed by text.
      for (int t = s.timestampBegin; t < vocabulary; ++t) logits[t] = kForbidden;
    } else {
      // A timestamp closing a segment is followed by the next one's opening timestamp or the end.
      for (int t = 0; t < s.endOfText; ++t) logits[t] = kForbidden;
    }
  }
  int lastTimestamp = -1;
  for (int token : sampled) {
    if (s.isTimestamp(token)) lastTimestamp = token;
  }
  if (lastTimestamp >= 0) {
    // Time never runs backwards; a new segment may open where the last one closed.
    const int limit = lastWasTimestamp && !penultimateWasTimestamp ? lastTimestamp : lastTimestamp + 1;
    for (int t = s.timestampBegin; t < limit; ++t) logits[t] = kForbidden;
  }
  if (n == 0) {
    // The transcript opens with a timestamp, and an early one: a late first timestamp skips the start of the speech.
    for (int t = 0; t < s.timestampBegin; ++t) logits[t] = kForbidden;
    if (rules.maxInitialTimestamp >= 0) {
      for (int t = s.timestampBegin + rules.maxInitialTimestamp + 1; t < vocabulary; ++t) logits[t] = kForbidden;
    }
  }
  // When the timestamps together are more likely than any single text token, take a timestamp.
  std::vector<float> logProbs;
  logSoftmax(logits, logProbs);
  const float timestampMass = logSumExp(logProbs.data() + s.timestampBegin, vocabulary - s.timestampBegin);
  const float bestText = *std::max_element(logProbs.begin(), logProbs.begin() + s.timestampBegin);
  if (timestampMass > bestText) {
    for (int t = 0; t < s.timestampBegin; ++t) logits[t] = kForbidden;
  }
}

void logSoftmax(const std::vector<float>& logits, std::vector<float>& out) {
  out.resize(logits.size());
  const float total = logSumExp(logits.data(), static_cast<int>(logits.size()));
  for (std::size_t i = 0; i < logits.size(); ++i) out[i] = logits[i] - total;
}

int chooseToken(const std::vector<float>& logits, float temperature, int topK, std::mt19937_64& random) {
  if (temperature <= 0.0f || topK <= 1) {
    return static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
  }
  const int k = std::min<int>(topK, static_cast<int>(logits.size()));
  std::vector<int> order(logits.size());
  std::iota(order.begin(), order.end(), 0);
  std::partial_sort(order.begin(), order.begin() + k, order.end(),
                    [&](int a, int b) { return logits[a] > logits[b]; });
  std::vector<double> weights(static_cast<std::size_t>(k));
  const float best = logits[order[0]];
  for (int i = 0; i < k; ++i) {
    const float logit = logits[order[i]];
    weights[i] = std::isfinite(logit) ? std::exp(static_cast<double>(logit - best) / temperature) : 0.0;
  }
  std::discrete_distribution<int> pick(weights.begin(), weights.end());
  return order[static_cast<std::size_t>(pick(random))];
}

}  // namespace quendrix::whisper

#pragma once
// The text decoder with its key/value caches: cross-attention keys and values are computed once per encoder
// output; self-attention keys and values grow by one row per fed token.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "WhisperEngine/HugePages.h"
#include "WhisperEngine/Kernels.h"

namespace quendrix::whisper {

// The cross-attention keys and values are held in half precision, in one block of huge pages: they are the
// decoder's largest arrays (layers x 2 x the encoder output) and are read in full for every token.
struct DecoderCache {
  int audioContext = 0;
  int length = 0;     // tokens fed so far
  int capacity = 0;   // tokens the self-attention cache has room for
  // Per layer, keys and values alike as [head][d][audio position] (position last, so that a query's scores and a
  // head's output are both runs along positions); crossValues elements each, inside `crossBlock`.
  PageBlock crossBlock;
  std::vector<std::uint16_t*> crossKeysT;
  std::vector<std::uint16_t*> crossValuesT;
  std::size_t crossValues = 0;
  // Per layer: capacity rows of state, left uninitialised so that rows never fed are never paged in.
  std::vector<std::unique_ptr<float[]>> selfKeys;
  std::vector<std::unique_ptr<float[]>> selfValues;
  std::size_t selfFloats = 0;  // floats in each of them
};

// Gives every array of the cache back to the system.
void releaseDecoder(DecoderCache& cache);
std::size_t heldBytes(const DecoderCache& cache);

// Makes room in the cache for an encoder output of `audioContext` rows and `positions` tokens (0: the model's whole
// text context), keeping the arrays it holds when they are of that size; the cross-attention keys and values are
// left as they were. With `touch`, every page of the cross-attention arrays is put in place now.
void reserveDecoder(const ModelData& model, int audioContext, DecoderCache& cache, int positions = 0,
                    bool touch = false);

// Computes the cross-attention keys and values of every layer for an encoder output of `audioContext` rows and
// empties the self-attention cache, which gets room for `positions` tokens (0: the model's whole text context).
// All layers' projections run as one parallel loop whose tiles are stored in half precision as they are finished.
void prepareDecoder(Compute& compute, const ModelData& model, const std::vector<float>& encoded, int audioContext,
                    DecoderCache& cache, int positions = 0);

// Forgets the fed tokens but keeps the cross-attention keys and values.
inline void rewindDecoder(DecoderCache& cache, int length = 0) { cache.length = length; }

// Feeds tokens at the next positions (the caller keeps cache.length + tokens.size() within cache.capacity).
// Fills `logits` with vocabularySize values per fed token when allPositions is true, else for the last one only.
void decodeTokens(Compute& compute, const ModelData& model, DecoderCache& cache, std::span<const int> tokens,
                  std::vector<float>& logits, bool allPositions = false);

}  // namespace quendrix::whisper

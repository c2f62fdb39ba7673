// Operations on a model's whole list of layer caches: making a fresh list, trimming every
// layer alike, undoing the last speculative token in every layer (state-space layers through
// their checkpoint), and dropping those checkpoints. Trims and rewinds tell a refusal by 0.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace corlith {

class KVCache;

// A model's own fresh list, makePromptCache, is in runtime/generation/model_caches.h.

// `numLayers` fresh full-attention caches; a negative count gives an empty list.
std::vector<std::shared_ptr<KVCache>> makePromptCacheWithLayerCount(
    int64_t numLayers, std::optional<int64_t> maxKVSize);

// Trims every layer when every layer can trim (else 0); returns the first layer's count.
int trimPromptCache(const std::vector<std::shared_ptr<KVCache>>& cache, int numTokens);
// Undoes exactly one token in every layer or in none; returns 1 or 0.
int rewindSpeculativePromptCache(const std::vector<std::shared_ptr<KVCache>>& cache, int numTokens);
void discardSpeculativePromptCacheCheckpoints(const std::vector<std::shared_ptr<KVCache>>& cache);

}  // namespace corlith

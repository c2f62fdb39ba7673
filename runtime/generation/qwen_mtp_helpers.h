// The pieces a Qwen-lineage multi-token-prediction drafter is built from: its weight layout,
// autoregressive block drafting, the seed token, and the token shapes it works with.
#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/loading/language_model.h"

namespace corlith {

namespace nn {
class Embedding;
class Linear;
}  // namespace nn
class LogitSampler;

// Only the "mtp." weights, per-expert and fused expert weights moved to ".switch_mlp.", and
// (when asked) one-dimensional norm weights shifted by 1. Incomplete per-expert weights throw
// ModuleError::keyNotFound naming the missing entry.
WeightMap qwenMTPSanitizeWeights(WeightMap weights, int mtpNumHiddenLayers, int numExperts,
                                 bool shiftNormWeights);

// (input embeddings, hidden, caches, position) -> next hidden state.
using MTPForward = std::function<mlx::core::array(const mlx::core::array&, const mlx::core::array&,
                                                  const KVCacheList&, int64_t)>;

// blockSize - 1 tokens, [batch, blockSize - 1]; one forward per token, nothing read back.
mlx::core::array draftMTPTokenBlock(const nn::Embedding& targetEmbedTokens,
                                    const nn::Linear* lmHead, const nn::Embedding& inputEmbedding,
                                    const mlx::core::array& lastToken,
                                    const mlx::core::array& lastHidden, int64_t queryOffset,
                                    int64_t blockSize, LogitSampler& sampler,
                                    const KVCacheList& cache, const MTPForward& forward);

// The token the head picks at the last position, as [batch, 1].
mlx::core::array sampleMTPSeed(const mlx::core::array& hidden,
                               const nn::Embedding& targetEmbedTokens, const nn::Linear* lmHead,
                               LogitSampler& sampler);

// [n] -> [1, n]; other shapes unchanged.
mlx::core::array normalizedMTPTokenBatch(const mlx::core::array& tokens);
// A [batch, 1] column of the last position.
mlx::core::array normalizedMTPColumn(const mlx::core::array& tokens);

}  // namespace corlith

/*
 * Prepares the weights of a multi-token-prediction drafter and runs its drafting loop. Weight
 * names and layouts are normalized in one pass over a copied map. Drafting then alternates a
 * forward call, the output projection and the sampler, with each step's token and hidden state
 * feeding the next. The small shape helpers keep tokens two-dimensional between those calls.
 */
#include "runtime/generation/qwen_mtp_helpers.h"

#include <mlx/mlx.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "runtime/generation/logit_sampler.h"
#include "runtime/nn/embedding.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/module.h"

namespace corlith {

namespace mx = mlx::core;

namespace {
// A null lmHead means the output projection goes through the embedding table instead of a separate
// layer.
mx::array head(const mx::array& hidden, const nn::Embedding& embed, const nn::Linear* lmHead) {
  return lmHead ? (*lmHead)(hidden) : embed.asLinear(hidden);
}

// Expects logits as [batch, length, vocabulary] and returns [batch, vocabulary]; the squeeze drops
// the length axis, which the slice has cut to 1.
mx::array lastPosition(const mx::array& logits) {
  int n = logits.shape(1);
  return mx::squeeze(mx::slice(logits, {0, n - 1, 0}, {logits.shape(0), n, logits.shape(2)}), 1);
}

// Reads a one-dimensional array as one token per batch row, so [3] becomes [3, 1].
// normalizedMTPTokenBatch reads the same shape as a single row.
mx::array column(const mx::array& t) { return t.ndim() == 1 ? mx::reshape(t, {t.shape(0), 1}) : t; }

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

WeightMap qwenMTPSanitizeWeights(WeightMap weights, int mtpNumHiddenLayers, int numExperts,
                                 bool shiftNormWeights) {
  WeightMap out;
  for (auto& [name, array] : weights)
    if (name.rfind("mtp.", 0) == 0) out.insert_or_assign(name, array);
  // Layer 0 is handled even when the configured layer count is 0.
  for (int i = 0; i < std::max(mtpNumHiddenLayers, 1); ++i) {
    const std::string p = "mtp.layers." + std::to_string(i) + ".mlp";
    // The up_proj entry of expert 0 tells whether this layer stores its experts separately. Once
    // it is found, all three projections are required for every expert below numExperts.
    if (numExperts > 0 && out.count(p + ".experts.0.up_proj.weight")) {
      for (const char* projection : {"gate_proj", "up_proj", "down_proj"}) {
        std::vector<mx::array> experts;
        for (int e = 0; e < numExperts; ++e) {
          std::string key = p + ".experts." + std::to_string(e) + "." + projection + ".weight";
          auto it = out.find(key);
          if (it == out.end()) throw nn::ModuleError::keyNotFound(key);
          experts.push_back(it->second);
          out.erase(it);
        }
        // Stacking on a new leading axis makes the expert number the index, so the loop above must
        // gather experts in ascending order.
        out.insert_or_assign(p + ".switch_mlp." + projection + ".weight", mx::stack(experts, 0));
      }
    }
    if (auto it = out.find(p + ".experts.gate_up_proj"); it != out.end()) {
      // The array is copied out of the map before the erase, which invalidates the iterator.
      mx::array fused = it->second;
      out.erase(it);
      int rows = fused.shape(-2);
      // The fused matrix holds the gate rows first and the up rows after them, along the
      // second-to-last axis. A shape of [8, 2048, 512] splits at row 1024 into two arrays of [8,
      // 1024, 512].
      int h = rows / 2;
      mx::Shape lo(fused.ndim(), 0), mid = fused.shape();
      mid[fused.ndim() - 2] = h;
      mx::Shape start(fused.ndim(), 0);
      start[fused.ndim() - 2] = h;
      out.insert_or_assign(p + ".switch_mlp.gate_proj.weight", mx::slice(fused, lo, mid));
      out.insert_or_assign(p + ".switch_mlp.up_proj.weight",
                           mx::slice(fused, start, fused.shape()));
    }
    if (auto it = out.find(p + ".experts.down_proj"); it != out.end()) {
      mx::array down = it->second;
      out.erase(it);
      out.insert_or_assign(p + ".switch_mlp.down_proj.weight", down);
    }
  }
  if (shiftNormWeights) {
    static const char* suffixes[] = {"mtp.norm.weight",
                                     "mtp.pre_fc_norm_embedding.weight",
                                     "mtp.pre_fc_norm_hidden.weight",
                                     ".input_layernorm.weight",
                                     ".post_attention_layernorm.weight",
                                     ".q_norm.weight",
                                     ".k_norm.weight"};
    for (auto& [name, array] : out) {
      // The shift applies to vectors only, so a matrix whose name happens to match keeps its
      // values.
      if (array.ndim() != 1) continue;
      for (const char* suffix : suffixes)
        if (endsWith(name, suffix)) {
          // The 1 is created in the array's own dtype so that the sum keeps that dtype. The shift
          // adds up if repeated, so weights must pass through here with the flag set only once.
          array = mx::add(array, mx::array(1, array.dtype()));
          break;
        }
    }
  }
  return out;
}

mx::array draftMTPTokenBlock(const nn::Embedding& targetEmbedTokens, const nn::Linear* lmHead,
                             const nn::Embedding& inputEmbedding, const mx::array& lastToken,
                             const mx::array& lastHidden, int64_t queryOffset, int64_t blockSize,
                             LogitSampler& sampler, const KVCacheList& cache,
                             const MTPForward& forward) {
  // A block of 1 would draft nothing and leave concatenate without any arrays.
  if (blockSize <= 1) fatalError("draftMTPTokenBlock needs a block size of at least 2");
  if (cache.empty()) fatalError("draftMTPTokenBlock needs the drafter's caches");
  mx::array token = column(lastToken);
  mx::array hidden = lastHidden;
  std::vector<mx::array> drafted;
  // With blockSize 4 and queryOffset 10, the loop runs forward at positions 10, 11 and 12 and
  // returns three tokens per row.
  for (int64_t i = 0; i + 1 < blockSize; ++i) {
    mx::array e = inputEmbedding(token);
    hidden = forward(e, hidden, cache, queryOffset + i);
    // The drafter embeds its input through inputEmbedding, but its output is projected through the
    // target's embedding or head.
    mx::array t = sampler.sample(lastPosition(head(hidden, targetEmbedTokens, lmHead)));
    token = column(t);
    drafted.push_back(token);
  }
  return mx::concatenate(drafted, 1);
}

mx::array sampleMTPSeed(const mx::array& hidden, const nn::Embedding& targetEmbedTokens,
                        const nn::Linear* lmHead, LogitSampler& sampler) {
  return normalizedMTPColumn(sampler.sample(lastPosition(head(hidden, targetEmbedTokens, lmHead))));
}

mx::array normalizedMTPTokenBatch(const mx::array& tokens) {
  return tokens.ndim() == 1 ? mx::reshape(tokens, {1, tokens.shape(0)}) : tokens;
}

// A one-dimensional input counts as one sequence, so 7 8 9 becomes a single row and the result is
// [[9]]. The slice gives two bounds per side and so needs a two-dimensional array.
mx::array normalizedMTPColumn(const mx::array& tokens) {
  mx::array t = normalizedMTPTokenBatch(tokens);
  if (t.shape(-1) == 1) return t;
  int n = t.shape(-1);
  return mx::slice(t, {0, n - 1}, {t.shape(0), n});
}

}  // namespace corlith

/*
 * Runs one decoding step as a chain of segments, with rotation and attention cache updates done
 * between them. The cache check comes first, because the runner casts caches and dereferences
 * their states without testing them again. Each segment receives the hidden state, any attention
 * result carried from the segment before, and its linear layers' states. It returns the new hidden
 * state and states, plus projections when an attention layer follows. Both sides must agree on
 * this array order.
 */
#include "models/hybrid/hybrid_decode_step.h"

#include <mlx/ops.h>

#include "models/hybrid/qwen3_next_attention.h"
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/layers/rope.h"

namespace corlith {

namespace mx = mlx::core;

CompiledTrace::Arrays hybridSegmentBody(const std::vector<CompiledDecodeSegment>& segments, int s,
                                        const CompiledTrace::Arrays& in,
                                        const HybridSegmentOperations& ops) {
  const auto& segment = segments[static_cast<size_t>(s)];
  mx::array h = ops.input(s, in[0]);
  if (segment.attentionPostLayer)
    h = ops.attentionPost(*segment.attentionPostLayer, h, in[1], in[2]);
  CompiledTrace::Arrays states;
  // The states follow the hidden state and, after an attention layer, the carried attention output
  // and gate. They then start at 3, and the second linear layer reads in[5] and in[6]; otherwise
  // they start at 1.
  const size_t offset = static_cast<size_t>(segment.stateInputOffset());
  for (size_t j = 0; j < segment.linearLayers.size(); ++j) {
    auto [next, conv, recurrent] =
        ops.linear(segment.linearLayers[j], h, in[offset + 2 * j], in[offset + 2 * j + 1]);
    h = next;
    states.push_back(conv);
    states.push_back(recurrent);
  }
  // A segment that ends in attention projections is not finished, so its hidden state stays
  // unnormalized.
  if (!segment.attentionPreLayer && static_cast<size_t>(s) + 1 == segments.size())
    h = ops.finalNorm(h);
  CompiledTrace::Arrays out{h};
  out.insert(out.end(), states.begin(), states.end());
  if (segment.attentionPreLayer) {
    auto p = ops.attentionPre(*segment.attentionPreLayer, h);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

bool hybridCachesSuitCompiledStep(const std::vector<bool>& linearLayers, int attentionIndex,
                                  const mx::array& tokens, const KVCacheList& cache) {
  if (cache.size() != linearLayers.size() || cache.empty()) return false;
  // A null or different cache in slot 0 passes this test and is judged by the loop below.
  if (auto* first = dynamic_cast<const MambaCache*>(cache[0].get());
      first && first->makeMask(tokens.shape(1)))
    return false;
  if (attentionIndex < 0 || static_cast<size_t>(attentionIndex) >= cache.size()) return false;
  const auto* attention = cache[static_cast<size_t>(attentionIndex)].get();
  if (!attention || !createAttentionMask(tokens, attention).isNone()) return false;
  for (size_t i = 0; i < cache.size(); ++i) {
    if (!cache[i]) return false;
    if (linearLayers[i]) {
      auto* mamba = dynamic_cast<const MambaCache*>(cache[i].get());
      // The runner dereferences both slots, so a cache whose states are not yet filled is turned
      // down.
      if (!mamba || !(*mamba)[0] || !(*mamba)[1]) return false;
    } else if (!usesPlainAttentionCacheRoute(*cache[i])) {
      return false;
    }
  }
  return true;
}

mx::array runHybridDecodeSegments(
    const std::vector<CompiledDecodeSegment>& segments, const mx::array& input,
    const KVCacheList& cache,
    const std::function<CompiledTrace::Arrays(int, const CompiledTrace::Arrays&)>& run,
    const std::function<const Qwen3NextAttention&(int)>& attentionOf) {
  mx::array h = input;
  CompiledTrace::Arrays carry;
  for (size_t s = 0; s < segments.size(); ++s) {
    const auto& segment = segments[s];
    CompiledTrace::Arrays inputs{h};
    inputs.insert(inputs.end(), carry.begin(), carry.end());
    for (int l : segment.linearLayers) {
      // The unchecked cast relies on hybridCachesSuitCompiledStep having confirmed the type.
      auto& mamba = static_cast<MambaCache&>(*cache[static_cast<size_t>(l)]);
      inputs.push_back(*mamba[0]);
      inputs.push_back(*mamba[1]);
    }
    auto out = run(static_cast<int>(s), inputs);
    for (size_t j = 0; j < segment.linearLayers.size(); ++j) {
      auto& mamba = static_cast<MambaCache&>(*cache[static_cast<size_t>(segment.linearLayers[j])]);
      // out[0] is the hidden state, so layer j's pair sits at 2j + 1 and 2j + 2.
      mamba.setSlot(0, out[2 * j + 1]);
      mamba.setSlot(1, out[2 * j + 2]);
      mamba.advance(1);
    }
    // Dropped so that a segment without a preceding attention layer gets no stale arrays.
    carry.clear();
    if (segment.attentionPreLayer) {
      const int q = *segment.attentionPreLayer;
      const size_t a = static_cast<size_t>(segment.attentionOutputOffset());
      const auto& attention = attentionOf(q);
      auto* layerCache = cache[static_cast<size_t>(q)].get();
      // Queries and keys are both rotated before the update appends this position, so they see the
      // same cache state. With two linear layers the queries are out[5], followed by gate, keys
      // and values.
      auto queries = applyRotaryPosition(*attention.rope, out[a], layerCache);
      auto keys = applyRotaryPosition(*attention.rope, out[a + 2], layerCache);
      carry = {attentionWithCacheUpdate(queries, keys, out[a + 3], layerCache, attention.scale,
                                        AttentionMaskMode::none()),
               out[a + 1]};
    }
    // This is the state from before the attention; the next segment's attentionPost combines it
    // with the carried result.
    h = out[0];
  }
  return h;
}

}  // namespace corlith

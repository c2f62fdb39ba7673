// The compiled one-position step shared by the hybrid families whose layers are gated delta
// nets with gated full attention every few layers (Qwen3-Next, Qwen3.5): each segment of the
// schedule is one compiled trace over explicit arrays (the linear layers' states pass through
// as inputs and outputs); rotary positions and the attention cache update run uncompiled
// between segments, since they change cache objects.
#pragma once
#include <array>
#include <functional>
#include <optional>
#include <vector>
#include <mlx/array.h>
#include "runtime/generation/compiled_trace.h"
#include "runtime/loading/language_model.h"

namespace corlith {

class Qwen3NextAttention;

// What a family's segment bodies compute per layer.
struct HybridSegmentOperations {
  // Segment input 0 as the hidden state (the first segment may embed token ids).
  std::function<mlx::core::array(int segment, const mlx::core::array&)> input;
  // Output projection of the attention, residual and MLP of layer p.
  std::function<mlx::core::array(int layer, const mlx::core::array& h, const mlx::core::array& attention,
                                 const mlx::core::array& gate)>
      attentionPost;
  // (hidden, conv state, recurrent state) after linear layer l.
  std::function<std::array<mlx::core::array, 3>(int layer, const mlx::core::array& h, const mlx::core::array& conv,
                                                const mlx::core::array& recurrent)>
      linear;
  // Queries, gate, keys and values of layer q's input norm of h, before rotation.
  std::function<std::array<mlx::core::array, 4>(int layer, const mlx::core::array& h)> attentionPre;
  std::function<mlx::core::array(const mlx::core::array&)> finalNorm;
};

// Outputs: the hidden state (after the final norm in the last segment), the new states per
// linear layer, then the next attention layer's queries, gate, keys and values.
CompiledTrace::Arrays hybridSegmentBody(const std::vector<CompiledDecodeSegment>& segments, int segment,
                                        const CompiledTrace::Arrays& inputs, const HybridSegmentOperations& ops);

// Whether the caches suit the compiled step, checked without touching them: one per layer, no
// state-space mask on layer 0 (left padding, lengths), no attention mask for one position at
// `attentionIndex`, both states in every linear layer's MambaCache, a present attention cache
// on the plain route (not quantized or TurboQuant) for every attention layer.
bool hybridCachesSuitCompiledStep(const std::vector<bool>& linearLayers, int attentionIndex,
                                  const mlx::core::array& tokens, const KVCacheList& cache);

// Runs the segments from `input` (caches already checked), writing the linear states back and
// advancing those caches, and appending each attention layer's keys and values to its cache.
mlx::core::array runHybridDecodeSegments(
    const std::vector<CompiledDecodeSegment>& segments, const mlx::core::array& input, const KVCacheList& cache,
    const std::function<CompiledTrace::Arrays(int segment, const CompiledTrace::Arrays&)>& run,
    const std::function<const Qwen3NextAttention&(int layer)>& attention);

}  // namespace corlith

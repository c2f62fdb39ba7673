// The compiled one-position step shared by the hybrid families whose layers are gated delta
// nets with gated full attention every few layers (Qwen3-Next, Qwen3.5): each segment of the
// schedule is one compiled trace over explicit arrays (the linear layers' states pass through
// as inputs and outputs); rotary positions and the attention cache update run uncompiled
// between segments, since they change cache objects.
#pragma once
#include <mlx/array.h>

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "runtime/generation/compiled_trace.h"
#include "runtime/loading/language_model.h"

namespace corlith {

class Qwen3NextAttention;

// What a family's segment bodies compute per layer.
struct HybridSegmentOperations {
  // Segment input 0 as the hidden state (the first segment may embed token ids).
  std::function<mlx::core::array(int segment, const mlx::core::array&)> input;
  // Output projection of the attention, residual and MLP of layer p.
  std::function<mlx::core::array(int layer, const mlx::core::array& h,
                                 const mlx::core::array& attention, const mlx::core::array& gate)>
      attentionPost;
  // (hidden, conv state, recurrent state) after linear layer l.
  std::function<std::array<mlx::core::array, 3>(int layer, const mlx::core::array& h,
                                                const mlx::core::array& conv,
                                                const mlx::core::array& recurrent)>
      linear;
  // Queries, gate, keys and values of layer q's input norm of h, before rotation.
  std::function<std::array<mlx::core::array, 4>(int layer, const mlx::core::array& h)> attentionPre;
  std::function<mlx::core::array(const mlx::core::array&)> finalNorm;
};

// Outputs: the hidden state (after the final norm in the last segment), the new states per
// linear layer, then the next attention layer's queries, gate, keys and values.
CompiledTrace::Arrays hybridSegmentBody(const std::vector<CompiledDecodeSegment>& segments,
                                        int segment, const CompiledTrace::Arrays& inputs,
                                        const HybridSegmentOperations& ops);

// Whether the caches suit the compiled step, checked without touching them: one per layer, no
// state-space mask on layer 0 (left padding, lengths), no attention mask for one position at
// `attentionIndex`, both states in every linear layer's MambaCache, a present attention cache
// on the plain route (not quantized or TurboQuant) for every attention layer.
bool hybridCachesSuitCompiledStep(const std::vector<bool>& linearLayers, int attentionIndex,
                                  const mlx::core::array& tokens, const KVCacheList& cache);

// Runs the segments from `input` (caches already checked), writing the linear states back and
// advancing those caches, and appending each attention layer's keys and values to its cache.
mlx::core::array runHybridDecodeSegments(
    const std::vector<CompiledDecodeSegment>& segments, const mlx::core::array& input,
    const KVCacheList& cache,
    const std::function<CompiledTrace::Arrays(int segment, const CompiledTrace::Arrays&)>& run,
    const std::function<const Qwen3NextAttention&(int layer)>& attention);

// The operations of a family whose inner model has `layers` (with `isLinear`, `selfAttn`,
// `inputLayernorm`, `linearLayerBody`, `attentionPostBody`), `norm`, `embedTokens`,
// `decodeSegments`, `compiledSegments` and `faIdx`. `embedInFirstSegment`: segment 0 takes the
// token ids and embeds them inside its trace.
template <class Inner>
HybridSegmentOperations hybridSegmentOperations(Inner& model, bool embedInFirstSegment) {
  auto layer = [&model](int i) -> auto& { return *model.layers[static_cast<size_t>(i)]; };
  return HybridSegmentOperations{
      [&model, embedInFirstSegment](int segment, const mlx::core::array& x) {
        return segment == 0 && embedInFirstSegment ? (*model.embedTokens)(x) : x;
      },
      [layer](int p, const mlx::core::array& h, const mlx::core::array& attention,
              const mlx::core::array& gate) {
        return layer(p).attentionPostBody(h, attention, gate);
      },
      [layer](int l, const mlx::core::array& h, const mlx::core::array& conv,
              const mlx::core::array& recurrent) {
        auto r = layer(l).linearLayerBody(h, conv, recurrent);
        return std::array<mlx::core::array, 3>{r.output, r.convState, r.recurrentState};
      },
      [layer](int q, const mlx::core::array& h) {
        auto p = layer(q).selfAttn->projectPreRope((*layer(q).inputLayernorm)(h));
        return std::array<mlx::core::array, 4>{p.queries, p.gate, p.keys, p.values};
      },
      [&model](const mlx::core::array& h) { return (*model.norm)(h); }};
}

// The checked step of such a family from `input` (the token ids or their embedding).
template <class Inner>
std::optional<mlx::core::array> hybridDecodeStep(Inner& model, const mlx::core::array& input,
                                                 const mlx::core::array& tokens,
                                                 const KVCacheList& cache) {
  std::vector<bool> linear;
  for (const auto& layer : model.layers) linear.push_back(layer->isLinear);
  if (!hybridCachesSuitCompiledStep(linear, model.faIdx, tokens, cache)) return std::nullopt;
  return runHybridDecodeSegments(
      model.decodeSegments, input, cache,
      [&model](int s, const CompiledTrace::Arrays& inputs) {
        return (*model.compiledSegments)(model, s, inputs);
      },
      [&model](int q) -> const Qwen3NextAttention& {
        return *model.layers[static_cast<size_t>(q)]->selfAttn;
      });
}

}  // namespace corlith

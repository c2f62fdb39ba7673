// The compiled one-position step of the Qwen3.5 text model: the layer stack cut at its
// full-attention layers into segments, each one compiled trace (the first also embeds the
// token ids, the last applies the final norm); rotary positions and the attention cache
// update run uncompiled between them, since they change cache objects.
#pragma once
#include <mlx/array.h>

#include <optional>
#include <vector>

#include "runtime/generation/compiled_trace.h"
#include "runtime/loading/language_model.h"

namespace corlith {

class Qwen35TextModelInner;

// Segment s of `model`'s schedule on its inputs (hidden state or, for s = 0, the token ids;
// attention output and gate of the post-attention layer; conv and recurrent state per linear
// layer); returns the hidden state, the new states, and the next attention layer's queries,
// gate, keys and values.
CompiledTrace::Arrays qwen35SegmentBody(Qwen35TextModelInner& model, int segment,
                                        const CompiledTrace::Arrays& inputs);

// The modules segment s reads: its decoder layers (with their fused projections), the token
// embedding for the first segment, the final norm for the last.
std::vector<nn::Module*> qwen35SegmentState(Qwen35TextModelInner& model, int segment);

// Final hidden states [B, 1, hidden] after the final norm, or nothing (before any cache is
// touched) when the caches do not suit the compiled path: not one per layer, a state-space
// mask (left padding, lengths), an attention mask for one position, linear caches without
// both states, an absent or compressed (quantized, TurboQuant) attention cache.
std::optional<mlx::core::array> qwen35DecodeStep(Qwen35TextModelInner& model,
                                                 const mlx::core::array& tokens,
                                                 const KVCacheList& cache);

}  // namespace corlith

// The compiled one-position step of Qwen3-Next (float16 models only): the embedding runs
// before the segments, the last segment applies the final norm.
#pragma once
#include <mlx/array.h>

#include <optional>
#include <vector>

#include "runtime/generation/compiled_trace.h"
#include "runtime/loading/language_model.h"

namespace corlith {

class Qwen3NextModelInner;

CompiledTrace::Arrays qwen3NextSegmentBody(Qwen3NextModelInner& model, int segment,
                                           const CompiledTrace::Arrays& inputs);
// The segment's decoder layers, then the final norm for the last segment.
std::vector<nn::Module*> qwen3NextSegmentState(Qwen3NextModelInner& model, int segment);

// Final hidden states after the final norm, or nothing (no cache touched) for hidden states
// other than float16 or caches that do not suit the compiled path (hybrid_decode_step.h).
std::optional<mlx::core::array> qwen3NextDecodeStep(Qwen3NextModelInner& model,
                                                    const mlx::core::array& tokens,
                                                    const KVCacheList& cache);

}  // namespace corlith

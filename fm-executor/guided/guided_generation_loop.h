// Greedy decoding under a grammar constraint: the grammar's mask removes forbidden tokens,
// biases steer towards closing the value near the token limit and away from blank runs, and
// the grammar's forced text is fed without sampling. Text goes to `emit` chunk by chunk.
#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fm-executor/guided/grammar_constraint.h"
#include "runtime/cache/config/kv_cache_configuration.h"
#include "runtime/generation/prefill_parameters.h"
#include "runtime/loading/lm_input.h"
#include "runtime/loading/model_configuration.h"
#include "runtime/loading/model_context.h"

namespace corlith {

struct GuidedGenerationOptions {
  int64_t maxTokens = 0;
  int vocabSize = 0;  // the grammar vocabulary (mask bits)
  std::optional<KVCacheConfiguration> kvCache;
  std::optional<int64_t> kvBits;
  int64_t kvGroupSize = 64;
  int64_t quantizedKVStart = 0;
  // Soft reserve: the closing bias applies from maxTokens - completionReserve on.
  int64_t completionReserve = 0;
  // Above 0: only closing tokens stay in play from maxTokens - hardReserve on.
  int64_t hardReserve = 0;
  std::optional<std::vector<float>> closingBias;     // none disables both reserves
  std::optional<std::vector<float>> whitespaceBias;  // none disables the blank-run penalty
  std::set<int> whitespaceTokenIDs;
  bool diagnosticLog = false;
  PrefillParameters prefill = [] {
    PrefillParameters p;
    p.stepSize = PrefillParameters::defaultStepSize;
    return p;
  }();
};

struct GuidedGenerationLoop {
  using Emit = std::function<bool(const std::string&)>;

  // Returns the generated-token count. Throws GuidedGenerationError::incompleteOutput when the
  // limit is reached, or a stop token is chosen, before the grammar terminates; GrammarError,
  // model, cache-plan and cancellation errors pass through.
  static int64_t run(const LMInput& input, const ModelContext& context,
                     GrammarConstraint& constraint, const GuidedGenerationOptions& options,
                     const Emit& emit);

  // The configuration's end ids, the tokenizer's end token and the extra end tokens it knows.
  // The grammar tokenizer takes the same set, so grammar and loop agree on what ends a run.
  static std::set<int> buildStopTokenIDs(const Tokenizer& tokenizer,
                                         const ModelConfiguration& configuration);

  // 0 for allowed ids below maskBitCount, minus infinity everywhere else.
  static mlx::core::array bitmaskToMLXArray(const std::vector<int32_t>& mask, int maskBitCount,
                                            int totalCount);
  // Greedy choice on the last position; a bias is cut or zero-extended to the logits' width.
  static uint32_t applyMaskAndSample(const mlx::core::array& logits,
                                     const std::optional<mlx::core::array>& maskArray,
                                     const std::optional<mlx::core::array>& bias);
};

}  // namespace corlith

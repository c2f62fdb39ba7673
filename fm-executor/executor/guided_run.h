// The grammar objects of one guided request, from the model cache, and the guided loop's
// settings both guided modes use: greedy, no KV quantization, prefill in steps of 512.
#pragma once

#include <memory>
#include <string>

#include "fm-executor/executor/guided_output.h"
#include "fm-executor/guided/grammar_constraint.h"
#include "fm-executor/guided/grammar_tokenizer.h"
#include "fm-executor/guided/guided_generation_loop.h"
#include "fm-executor/model_cache.h"
#include "runtime/loading/model_context.h"

namespace corlith {

struct GuidedGrammar {
  std::shared_ptr<const GrammarTokenizer> grammarTokenizer;
  std::shared_ptr<GrammarConstraint> constraint;  // this request's own
  std::shared_ptr<const TokenizerBias> bias;

  // Three visits to the model cache, in this order: grammar tokenizer, constraint, biases.
  static GuidedGrammar fromModelCache(const std::string& cacheKey, ConstraintKind kind,
                                      const std::string& source, const ModelContext& context);
};

GuidedGenerationOptions guidedLoopOptions(int64_t budget, const GuidedGrammar& grammar,
                                          const GuidedReserves& reserves);

// The guided loop on the generation executor, so the model's forward passes stay on its one
// thread; the calling task's cancellation, diagnostic sink and task locals go with it.
int64_t runGuidedLoop(const LMInput& input, const ModelContext& context,
                      GrammarConstraint& constraint, const GuidedGenerationOptions& options,
                      const GuidedGenerationLoop::Emit& emit);

// An emit callback's answer: records the emit on the task's diagnostic sink and says whether
// the task may go on.
bool recordGuidedEmit();

}  // namespace corlith

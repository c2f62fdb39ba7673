/*
 * Builds the grammar objects and options of a guided request, then runs the guided loop on the
 * shared generation executor. A caller first gets a GuidedGrammar from the model cache, since the
 * options read their vocabulary size and biases from it. The loop call blocks until the executor
 * job returns its count, and an emit callback can use recordGuidedEmit to report progress and
 * learn of cancellation.
 */
#include "fm-executor/executor/guided_run.h"

#include "fm-executor/guided/guided_diagnostics.h"
#include "fm-executor/mlx_language_model.h"
#include "platform/concurrency/cancellation.h"
#include "platform/concurrency/task_local.h"
#include "runtime/generation/generation_executor.h"

namespace corlith {

GuidedGrammar GuidedGrammar::fromModelCache(const std::string& cacheKey, ConstraintKind kind,
                                            const std::string& source,
                                            const ModelContext& context) {
  ModelCache& cache = MLXLanguageModel::cache();
  GuidedGrammar g;
  // Must come first: the constraint below is built over this same tokenizer object.
  g.grammarTokenizer = cache.makeGrammarTokenizer(cacheKey, *context.tokenizer);
  g.constraint =
      cache.makeConstraint(cacheKey, kind, source, g.grammarTokenizer, context.tokenizer, true);
  g.bias = cache.makeTokenizerBias(cacheKey, *context.tokenizer);
  return g;
}

GuidedGenerationOptions guidedLoopOptions(int64_t budget, const GuidedGrammar& grammar,
                                          const GuidedReserves& reserves) {
  GuidedGenerationOptions o;
  o.maxTokens = budget;
  // Dereferences the tokenizer, and the bias further down, so the grammar must be fully built
  // before this call.
  o.vocabSize = grammar.grammarTokenizer->vocabSize();
  o.kvGroupSize = 64;
  o.quantizedKVStart = 0;
  o.completionReserve = reserves.soft;
  o.hardReserve = reserves.hard;
  o.closingBias = grammar.bias->closing;
  o.whitespaceBias = grammar.bias->whitespace;
  o.whitespaceTokenIDs = grammar.bias->whitespaceTokenIDs;
  o.diagnosticLog = false;
  o.prefill.stepSize = 512;
  o.prefill.chunking = PrefillParameters::Chunking::balanced;
  o.prefill.progress = nullptr;
  return o;
}

int64_t runGuidedLoop(const LMInput& input, const ModelContext& context,
                      GrammarConstraint& constraint, const GuidedGenerationOptions& options,
                      const GuidedGenerationLoop::Emit& emit) {
  // Read on the calling thread: inside the job, these lookups would see the executor thread's
  // state instead.
  StopToken stop = currentTaskStopToken();
  std::shared_ptr<GuidedGenerationDiagnosticSink> sink = GuidedGenerationDiagnosticSink::current();
  TaskLocalBindings::Map locals = TaskLocalBindings::capture();
  return sharedGenerationExecutor()->sync([&] {
    TaskCancellationScope cancellation(stop);
    GuidedGenerationDiagnosticSink::Scope sinkScope(sink);
    TaskLocalBindings::Scope localScope(locals);
    return GuidedGenerationLoop::run(input, context, constraint, options, emit);
  });
}

bool recordGuidedEmit() {
  // The sink is optional; cancellation is checked whether or not one is installed.
  if (auto sink = GuidedGenerationDiagnosticSink::current()) sink->recordEmit();
  return !isTaskCancelled();
}

}  // namespace corlith

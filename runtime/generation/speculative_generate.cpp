#include "runtime/generation/speculative_generate.h"

#include "runtime/generation/speculative_token_iterator.h"
#include "runtime/loading/model_configuration.h"
#include "runtime/loading/tokenizer.h"

namespace corlith {

namespace {
std::unique_ptr<SpeculativeTokenIterator> buildIterator(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const GenerationModel& target,
    std::shared_ptr<LanguageModel> draftModel, std::optional<KVCacheList> draftCache,
    int64_t numDraftTokens, const GenerationComponents& components, const GenerationExecutor& executor) {
  return executor->sync([&] {
    return std::make_unique<SpeculativeTokenIterator>(input, target.model, std::move(draftModel),
                                                      std::move(cache), std::move(draftCache),
                                                      std::move(state), parameters, numDraftTokens,
                                                      components);
  });
}
}  // namespace

GenerationLoopTask<Generation> generate(const LMInput& input, std::optional<KVCacheList> cache,
                                        std::optional<LMOutput::State> state,
                                        const GenerateParameters& parameters,
                                        const GenerationModel& target,
                                        std::shared_ptr<LanguageModel> draftModel,
                                        std::optional<KVCacheList> draftCache, int64_t numDraftTokens,
                                        const GenerationComponents& components,
                                        const std::optional<ToolSpecList>& tools,
                                        GenerationExecutor executor) {
  if (!executor) executor = sharedGenerationExecutor();
  auto iterator = buildIterator(input, std::move(cache), std::move(state), parameters, target,
                                std::move(draftModel), std::move(draftCache), numDraftTokens,
                                components, executor);
  return generateTask(static_cast<int64_t>(input.text.tokens.size()), target, std::move(iterator),
                      tools, parameters.toolCallPolicy, executor);
}

GenerationLoopTask<TokenGeneration> generateTokens(const LMInput& input,
                                                   std::optional<KVCacheList> cache,
                                                   std::optional<LMOutput::State> state,
                                                   const GenerateParameters& parameters,
                                                   const GenerationModel& target,
                                                   std::shared_ptr<LanguageModel> draftModel,
                                                   std::optional<KVCacheList> draftCache,
                                                   int64_t numDraftTokens,
                                                   const GenerationComponents& components,
                                                   GenerationExecutor executor) {
  if (!executor) executor = sharedGenerationExecutor();
  auto iterator = buildIterator(input, std::move(cache), std::move(state), parameters, target,
                                std::move(draftModel), std::move(draftCache), numDraftTokens,
                                components, executor);
  GenerationLoopSettings settings;
  settings.promptTokenCount = static_cast<int64_t>(input.text.tokens.size());
  settings.stopTokenIds = buildStopTokenIds(*target.configuration, *target.tokenizer);
  settings.unknownTokenId = target.tokenizer->unknownTokenId();
  settings.executor = executor;
  return generateLoopTask<TokenGeneration>(std::move(iterator), std::make_unique<RawTokenLoopHandler>(),
                                           settings);
}

}  // namespace corlith

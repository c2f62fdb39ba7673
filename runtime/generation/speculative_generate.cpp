/*
 * Starts streaming generations that draft tokens with a second model, either an ordinary language
 * model or a multi-token-prediction drafter. Each entry point settles on an executor, enters the
 * wired-memory scope, builds its iterator on that executor and hands it to a generation loop
 * running on the same one. The text variants go through generateTask with tools and a tool-call
 * policy, while the raw variants assemble their own loop settings and use a handler for token ids.
 * Iterator construction includes the prefill, so it has to finish before a loop task can exist.
 */
#include "runtime/generation/speculative_generate.h"

#include "runtime/generation/mtp_speculative_token_iterator.h"
#include "runtime/generation/speculative_token_iterator.h"
#include "runtime/generation/wired_memory_scope.h"
#include "runtime/loading/model_configuration.h"
#include "runtime/loading/tokenizer.h"

namespace corlith {

namespace {

std::unique_ptr<SpeculativeTokenIterator> buildIterator(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const GenerationModel& target,
    std::shared_ptr<LanguageModel> draftModel, std::optional<KVCacheList> draftCache,
    int64_t numDraftTokens, const GenerationComponents& components,
    const GenerationExecutor& executor) {
  // The call hands back the finished iterator, so the lambda can capture this function's
  // parameters by reference and move out of them. Queuing it without waiting would leave those
  // references dangling.
  return executor->sync([&] {
    return std::make_unique<SpeculativeTokenIterator>(
        input, target.model, std::move(draftModel), std::move(cache), std::move(draftCache),
        std::move(state), parameters, numDraftTokens, components);
  });
}

// Gathers what the raw-token loop needs from the prompt and target. The target's configuration and
// tokenizer are both dereferenced, so neither may be null even though no text is produced here.
GenerationLoopSettings tokenSettings(const LMInput& input, const GenerationModel& target,
                                     GenerationExecutor executor) {
  GenerationLoopSettings settings;
  settings.promptTokenCount = static_cast<int64_t>(input.text.tokens.size());
  settings.stopTokenIds = buildStopTokenIds(*target.configuration, *target.tokenizer);
  settings.unknownTokenId = target.tokenizer->unknownTokenId();
  settings.executor = std::move(executor);
  return settings;
}

std::unique_ptr<MTPSpeculativeTokenIterator> buildMTPIterator(
    const LMInput& input, std::optional<KVCacheList> cache, const GenerateParameters& parameters,
    const GenerationModel& target, std::shared_ptr<MTPDrafterModel> drafter, int64_t blockSize,
    const GenerationComponents& components, const GenerationExecutor& executor) {
  return executor->sync([&] {
    return std::make_unique<MTPSpeculativeTokenIterator>(input, target.model, std::move(drafter),
                                                         std::move(cache), parameters, blockSize,
                                                         components);
  });
}
}  // namespace

GenerationLoopTask<Generation> generate(
    const LMInput& input, std::optional<KVCacheList> cache, const GenerateParameters& parameters,
    const GenerationModel& target, std::shared_ptr<MTPDrafterModel> mtpDrafter, int64_t blockSize,
    const GenerationComponents& components, std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket,
    const std::optional<ToolSpecList>& tools, GenerationExecutor executor) {
  // The default has to be chosen before the next call, since the ticket scope, the iterator build
  // and the loop all use this one executor, and the build calls through it without a null check.
  if (!executor) executor = sharedGenerationExecutor();
  // The body moves the cache and the drafter out of this function's parameters, so it can run only
  // once; a second run would find them already emptied.
  return underWiredMemoryTicket(wiredMemoryTicket, executor, [&] {
    auto iterator = buildMTPIterator(input, std::move(cache), parameters, target,
                                     std::move(mtpDrafter), blockSize, components, executor);
    return generateTask(static_cast<int64_t>(input.text.tokens.size()), target, std::move(iterator),
                        tools, parameters.toolCallPolicy, executor);
  });
}

GenerationLoopTask<TokenGeneration> generateTokens(
    const LMInput& input, std::optional<KVCacheList> cache, const GenerateParameters& parameters,
    const GenerationModel& target, std::shared_ptr<MTPDrafterModel> mtpDrafter, int64_t blockSize,
    const GenerationComponents& components, std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket,
    GenerationExecutor executor) {
  if (!executor) executor = sharedGenerationExecutor();
  return underWiredMemoryTicket(wiredMemoryTicket, executor, [&] {
    auto iterator = buildMTPIterator(input, std::move(cache), parameters, target,
                                     std::move(mtpDrafter), blockSize, components, executor);
    // Raw ids need neither tools nor a tool-call policy, so this path skips generateTask and
    // passes the stop ids, unknown id and prompt length through tokenSettings instead.
    return generateLoopTask<TokenGeneration>(std::move(iterator),
                                             std::make_unique<RawTokenLoopHandler>(),
                                             tokenSettings(input, target, executor));
  });
}

GenerationLoopTask<Generation> generate(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const GenerationModel& target,
    std::shared_ptr<LanguageModel> draftModel, std::optional<KVCacheList> draftCache,
    int64_t numDraftTokens, const GenerationComponents& components,
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket, const std::optional<ToolSpecList>& tools,
    GenerationExecutor executor) {
  if (!executor) executor = sharedGenerationExecutor();
  return underWiredMemoryTicket(wiredMemoryTicket, executor, [&] {
    // The cache and state given here belong to the target model. The draft model has its own
    // optional cache and takes no carried-over state. As above, these arguments are moved, so the
    // body is good for one run.
    auto iterator = buildIterator(input, std::move(cache), std::move(state), parameters, target,
                                  std::move(draftModel), std::move(draftCache), numDraftTokens,
                                  components, executor);
    // The prompt length comes from the caller's input, not from the iterator, whose own copy of
    // the text is replaced as prefill and rounds advance.
    return generateTask(static_cast<int64_t>(input.text.tokens.size()), target, std::move(iterator),
                        tools, parameters.toolCallPolicy, executor);
  });
}

GenerationLoopTask<TokenGeneration> generateTokens(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const GenerationModel& target,
    std::shared_ptr<LanguageModel> draftModel, std::optional<KVCacheList> draftCache,
    int64_t numDraftTokens, const GenerationComponents& components,
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket, GenerationExecutor executor) {
  if (!executor) executor = sharedGenerationExecutor();
  return underWiredMemoryTicket(wiredMemoryTicket, executor, [&] {
    auto iterator = buildIterator(input, std::move(cache), std::move(state), parameters, target,
                                  std::move(draftModel), std::move(draftCache), numDraftTokens,
                                  components, executor);
    // The settings take their own copy of the executor, so the loop does not depend on this
    // function's parameter after the return.
    return generateLoopTask<TokenGeneration>(std::move(iterator),
                                             std::make_unique<RawTokenLoopHandler>(),
                                             tokenSettings(input, target, executor));
  });
}

}  // namespace corlith

/*
 * Pulls tokens from an iterator on the calling thread until a limit, a stop token or the callback
 * ends the run, then reports either decoded text or token counts with timings. The `generate`
 * overloads given parameters build a fresh iterator and pass it to the overloads that take one;
 * those run the loop and convert its result. Both callback forms share one loop template and
 * differ only in the small adapter that picks what the callback sees. Prefill time is kept apart
 * from the loop's own time until the final result adds them.
 */
#include "runtime/generation/synchronous_generation.h"

#include <mlx/mlx.h>

#include <chrono>

#include "runtime/generation/generation_clock.h"
#include "runtime/generation/generation_loop.h"
#include "runtime/generation/token_iterator.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/model_context.h"
#include "runtime/loading/tokenizer.h"
#include "runtime/loading/user_input_processor.h"

namespace corlith {

namespace mx = mlx::core;

namespace {

// An iterator with no maximum never reaches a limit. With a maximum of 5 this turns true at a
// count of 5.
bool reachedLimit(const TokenIteratorProtocol& iterator) {
  auto limit = iterator.maxTokens();
  return limit && iterator.tokenCount() >= *limit;
}

// `accept` appends the token and answers the callback's disposition.
template <typename Accept>
SynchronousGenerationLoopResult runLoop(const ModelConfiguration& configuration,
                                        const Tokenizer& tokenizer, TokenIteratorProtocol& iterator,
                                        Accept accept) {
  // Taken before the stop set is built, so that work counts towards `promptTime`.
  double start = steadySeconds();
  const std::set<int> stops = buildStopTokenIds(configuration, tokenizer);
  const std::optional<int> unknown = tokenizer.unknownTokenId();
  SynchronousGenerationLoopResult result;
  bool finished = false;
  bool sawFirstToken = false;
  while (!finished) {
    // Tested before asking for a token, so a maximum of 0 yields no tokens and ends with the
    // reason `length`.
    if (reachedLimit(iterator)) break;
    std::optional<int> token = iterator.next();
    if (!token) break;
    // Runs for a stop token too: a run whose first token is a stop token still gets a
    // `promptTime`, with an empty token list.
    if (!sawFirstToken) {
      sawFirstToken = true;
      double t = steadySeconds();
      result.promptTime = t - start;
      start = t;  // the generation clock starts at the first token
    }
    // Must come before the push below, which is what keeps these tokens out of the list and away
    // from the callback.
    if ((unknown && *token == *unknown) || stops.count(*token)) {
      result.stopReason = GenerateStopReason::stop;
      finished = true;
      break;
    }
    result.generatedTokenIds.push_back(*token);
    // The token is already in the list, so it stays in the result even when the callback answers
    // `stop`. It also means `accepted.back()` always has an element to read.
    if (accept(result.generatedTokenIds) == GenerateDisposition::stop) {
      result.stopReason = GenerateStopReason::cancelled;
      finished = true;
    }
  }
  // Only the two breaks at the top of the loop arrive here unfinished. An iterator that runs dry
  // before its limit is reported as `cancelled`.
  if (!finished)
    result.stopReason =
        reachedLimit(iterator) ? GenerateStopReason::length : GenerateStopReason::cancelled;
  // Measured before the drain, so waiting for the queued token is not counted. If no token came,
  // this spans the whole loop.
  result.generateTime = steadySeconds() - start;
  // The iterator queues one token ahead: drain it so nothing runs after we return.
  mx::synchronize();
  result.promptPrefillTime = iterator.promptPrefillTime();
  return result;
}

std::unique_ptr<TokenIterator> freshIterator(const LMInput& input,
                                             const GenerateParameters& parameters,
                                             std::shared_ptr<LanguageModel> model) {
  return std::make_unique<TokenIterator>(input, std::move(model), std::nullopt, std::nullopt,
                                         parameters, GenerationComponents{});
}

GenerateResult makeResult(const LMInput& input, const Tokenizer& tokenizer,
                          SynchronousGenerationLoopResult loop) {
  // Decode first: the next statement moves the ids out of `loop`.
  std::string output = tokenizer.decode(loop.generatedTokenIds, false);
  return GenerateResult(input.text, std::move(loop.generatedTokenIds), std::move(output),
                        loop.promptTime + loop.promptPrefillTime, loop.generateTime);
}

GenerateCompletionInfo makeInfo(const LMInput& input, const SynchronousGenerationLoopResult& loop) {
  GenerateCompletionInfo info;
  // `size()` counts elements over all dimensions, so a prompt shaped {1, 12} counts as 12 tokens.
  info.promptTokenCount = static_cast<int64_t>(input.text.tokens.size());
  info.generationTokenCount = static_cast<int64_t>(loop.generatedTokenIds.size());
  // Prefill plus the wait for the first token: 0.50 s and 0.02 s give 0.52 s.
  info.promptTime = loop.promptTime + loop.promptPrefillTime;
  info.generateTime = loop.generateTime;
  info.stopReason = loop.stopReason;
  return info;
}

}  // namespace

SynchronousGenerationLoopResult runSynchronousGenerationLoop(
    const ModelConfiguration& configuration, const Tokenizer& tokenizer,
    TokenIteratorProtocol& iterator, const GenerateTokensCallback& didGenerate) {
  return runLoop(configuration, tokenizer, iterator,
                 [&](const std::vector<int>& accepted) { return didGenerate(accepted); });
}

SynchronousGenerationLoopResult runSynchronousGenerationLoop(
    const ModelConfiguration& configuration, const Tokenizer& tokenizer,
    TokenIteratorProtocol& iterator, const GenerateTokenCallback& didGenerate) {
  return runLoop(configuration, tokenizer, iterator,
                 [&](const std::vector<int>& accepted) { return didGenerate(accepted.back()); });
}

GenerateResult generate(const std::vector<int>& promptTokens, const GenerateParameters& parameters,
                        std::shared_ptr<LanguageModel> model,
                        std::shared_ptr<const Tokenizer> tokenizer,
                        const std::optional<std::set<std::string>>& extraEOSTokens,
                        const GenerateTokensCallback& didGenerate) {
  LMInput input(mx::array(promptTokens.data(), {static_cast<int>(promptTokens.size())}, mx::int32));
  // Passes a copy of the pointer because `model` is moved into the context below; the iterator has
  // to be made before that move.
  auto iterator = freshIterator(input, parameters, model);
  // A placeholder configuration: no end-of-sequence ids of its own.
  ModelConfiguration configuration = ModelConfiguration::directory("");
  configuration.extraEOSTokens = extraEOSTokens.value_or(std::set<std::string>{});
  ModelContext context(std::move(configuration), std::move(model),
                       std::make_shared<StandInUserInputProcessor>(), std::move(tokenizer));
  return generate(input, context, *iterator, didGenerate);
}

GenerateResult generate(const LMInput& input, const GenerateParameters& parameters,
                        const ModelContext& context, const GenerateTokensCallback& didGenerate) {
  auto iterator = freshIterator(input, parameters, context.model);
  return generate(input, context, *iterator, didGenerate);
}

GenerateCompletionInfo generate(const LMInput& input, const GenerateParameters& parameters,
                                const ModelContext& context,
                                const GenerateTokenCallback& didGenerate) {
  auto iterator = freshIterator(input, parameters, context.model);
  return generate(input, context, *iterator, didGenerate);
}

GenerateResult generate(const LMInput& input, const ModelContext& context,
                        TokenIteratorProtocol& iterator,
                        const GenerateTokensCallback& didGenerate) {
  // The context's tokenizer is dereferenced for the loop and again for decoding, so it must not be
  // null.
  auto loop = runSynchronousGenerationLoop(context.configuration, *context.tokenizer, iterator,
                                           didGenerate);
  return makeResult(input, *context.tokenizer, std::move(loop));
}

GenerateCompletionInfo generate(const LMInput& input, const ModelContext& context,
                                TokenIteratorProtocol& iterator,
                                const GenerateTokenCallback& didGenerate) {
  auto loop = runSynchronousGenerationLoop(context.configuration, *context.tokenizer, iterator,
                                           didGenerate);
  return makeInfo(input, loop);
}

}  // namespace corlith

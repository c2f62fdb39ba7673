/*
 * Turns a model, an input and parameters into a running generation loop. The entry points that
 * take an input settle the executor, enter the wired-memory scope, and inside it build the
 * iterator, gather the loop settings and start the loop task. generateTask is the tail for text
 * and tool events, and rawTokenTask is the body shared by the two token-id entries. The paths
 * differ mainly in the handler that receives the loop's tokens. Iterator and handler are moved
 * along the path into the loop task.
 */
#include "runtime/generation/generate.h"

#include "runtime/generation/token_iterator.h"
#include "runtime/generation/wired_memory_scope.h"
#include "runtime/loading/model_configuration.h"
#include "runtime/loading/naive_streaming_detokenizer.h"
#include "runtime/loading/tokenizer.h"
#include "runtime/tools/token_stream_decoder.h"
#include "runtime/tools/tool_call_format.h"

namespace corlith {

namespace {
// A null executor means the shared one. Applying this twice, as generate followed by generateTask
// does, changes nothing, because the second call sees a non-null executor.
GenerationExecutor orShared(GenerationExecutor e) { return e ? e : sharedGenerationExecutor(); }

std::unique_ptr<TokenIterator> buildIterator(const LMInput& input, std::optional<KVCacheList> cache,
                                             std::optional<LMOutput::State> state,
                                             const GenerateParameters& parameters,
                                             const GenerationModel& target,
                                             const GenerationComponents& components,
                                             const GenerationExecutor& executor) {
  // The call hands back the finished iterator, so the lambda can capture this frame by reference
  // and move cache and state out of it.
  return executor->sync([&] {
    return std::make_unique<TokenIterator>(input, target.model, std::move(cache), std::move(state),
                                           parameters, components);
  });
}

// Dereferences the target's configuration and tokenizer, so both must be non-null. The prompt
// count is a parameter because generateTask is given a ready iterator and has no input to measure.
GenerationLoopSettings loopSettings(int64_t promptTokenCount, const GenerationModel& target,
                                    GenerationExecutor executor) {
  GenerationLoopSettings s;
  s.promptTokenCount = promptTokenCount;
  s.stopTokenIds = buildStopTokenIds(*target.configuration, *target.tokenizer);
  s.unknownTokenId = target.tokenizer->unknownTokenId();
  s.executor = std::move(executor);
  return s;
}

GenerationLoopTask<TokenGeneration> rawTokenTask(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const GenerationModel& target, bool includeStopToken,
    std::unique_ptr<RawTokenLoopHandler> handler, const GenerationComponents& components,
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket, GenerationExecutor executor) {
  // Resolved before anything uses it, so the ticket scope, the iterator build and the loop all get
  // the same executor.
  executor = orShared(std::move(executor));
  // The lambda moves cache, state and handler out of this frame, so it can do its work only once.
  return underWiredMemoryTicket(wiredMemoryTicket, executor, [&] {
    auto iterator = buildIterator(input, std::move(cache), std::move(state), parameters, target,
                                  components, executor);
    // size() counts every element of the token array, whatever its shape: a 1 x 12 prompt gives
    // 12, and so does a 2 x 6 batch.
    auto settings = loopSettings(static_cast<int64_t>(input.text.tokens.size()), target, executor);
    settings.includeStopToken = includeStopToken;
    return generateLoopTask<TokenGeneration>(std::move(iterator), std::move(handler), settings);
  });
}
}  // namespace

std::unique_ptr<TokenStreamDecoder> makeGenerationDecoder(const GenerationModel& target,
                                                          const std::optional<ToolSpecList>& tools,
                                                          const ToolCallPolicy& policy) {
  // A configuration that sets no tool-call format gets json.
  ToolCallFormat format = target.configuration->toolCallFormat.value_or(ToolCallFormat::json);
  auto tokenizer = target.tokenizer;
  // Captures the shared pointer by value, so the factory keeps the tokenizer alive even after
  // target is gone. Each call makes a separate detokenizer.
  StreamingDetokenizerFactory detokenizer = [tokenizer] {
    return std::make_unique<NaiveStreamingDetokenizer>(tokenizer);
  };
  return makeTokenStreamDecoder(format, target.tokenizer, detokenizer, tools,
                                target.configuration->effectiveStopStrings(), policy);
}

GenerationLoopTask<Generation> generate(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const GenerationModel& target,
    const GenerationComponents& components, std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket,
    const std::optional<ToolSpecList>& tools, GenerationExecutor executor) {
  executor = orShared(std::move(executor));
  return underWiredMemoryTicket(wiredMemoryTicket, executor, [&] {
    auto iterator = buildIterator(input, std::move(cache), std::move(state), parameters, target,
                                  components, executor);
    int64_t promptTokenCount = static_cast<int64_t>(input.text.tokens.size());
    // The executor is already non-null here, so generateTask keeps it and the loop uses the same
    // one that built the iterator.
    return generateTask(promptTokenCount, target, std::move(iterator), tools,
                        parameters.toolCallPolicy, executor);
  });
}

GenerationLoopTask<Generation> generateTask(int64_t promptTokenCount, const GenerationModel& target,
                                            std::unique_ptr<TokenIteratorProtocol> iterator,
                                            const std::optional<ToolSpecList>& tools,
                                            const ToolCallPolicy& toolCallPolicy,
                                            GenerationExecutor executor) {
  // This entry can also be called directly without an executor. The iterator must then have been
  // made on the shared executor's thread, since that is where the loop will use it.
  executor = orShared(std::move(executor));
  auto handler = std::make_unique<TextToolTokenLoopHandler>(
      makeGenerationDecoder(target, tools, toolCallPolicy));
  return generateLoopTask<Generation>(std::move(iterator), std::move(handler),
                                      loopSettings(promptTokenCount, target, executor));
}

GenerationLoopTask<TokenGeneration> generateTokens(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const GenerationModel& target, bool includeStopToken,
    const GenerationComponents& components, std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket,
    GenerationExecutor executor) {
  return rawTokenTask(input, std::move(cache), std::move(state), parameters, target,
                      includeStopToken, std::make_unique<RawTokenLoopHandler>(), components,
                      std::move(wiredMemoryTicket), std::move(executor));
}

GenerationLoopTask<TokenGeneration> generateProtocolTokens(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const GenerationModel& target,
    const TokenStreamDecoder* decoder, const GenerationComponents& components,
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket, GenerationExecutor executor) {
  // With a decoder, its extra stop ids and its wish to see stop tokens are copied into the
  // handler, and the decoder itself is not passed on. Without one, the handler is the same default
  // that generateTokens uses.
  auto handler = decoder ? std::make_unique<RawTokenLoopHandler>(decoder->additionalStopTokenIDs(),
                                                                 decoder->receivesStopTokens())
                         : std::make_unique<RawTokenLoopHandler>();
  // The includeStopToken argument is fixed to false; delivery of the stop token is asked for
  // through the handler's second constructor argument instead.
  return rawTokenTask(input, std::move(cache), std::move(state), parameters, target, false,
                      std::move(handler), components, std::move(wiredMemoryTicket),
                      std::move(executor));
}

}  // namespace corlith

// The streaming entry points: build the token iterator (plan, caches, validation, prefill),
// the stream decoder and the loop, and return at once with the event stream.
#pragma once

#include <memory>
#include <optional>

#include "runtime/generation/generate_parameters.h"
#include "runtime/generation/generation_loop.h"
#include "runtime/loading/language_model.h"
#include "runtime/tools/tool_call.h"

namespace corlith {

class ModelConfiguration;
class Tokenizer;
class TokenIterator;
class WiredMemoryTicket;

// The parts of a loaded model a generation uses.
struct GenerationModel {
  std::shared_ptr<LanguageModel> model;
  std::shared_ptr<const ModelConfiguration> configuration;
  std::shared_ptr<const Tokenizer> tokenizer;
};

// Text, tool calls and the completion record. The iterator is built and the prompt prefilled
// on the executor before this returns (MLX arrays stay on the thread that made them); errors
// of those steps are thrown here, before any stream exists. A wired-memory ticket is started
// (waiting for admission) before the iterator is built and ended after the loop.
GenerationLoopTask<Generation> generate(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const GenerationModel& target,
    const GenerationComponents& components = {},
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket = nullptr,
    const std::optional<ToolSpecList>& tools = std::nullopt, GenerationExecutor executor = nullptr);

// The same over an iterator made elsewhere (on `executor`'s thread).
GenerationLoopTask<Generation> generateTask(int64_t promptTokenCount, const GenerationModel& target,
                                            std::unique_ptr<TokenIteratorProtocol> iterator,
                                            const std::optional<ToolSpecList>& tools,
                                            const ToolCallPolicy& toolCallPolicy,
                                            GenerationExecutor executor = nullptr);

// Raw token ids and the completion record.
GenerationLoopTask<TokenGeneration> generateTokens(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const GenerationModel& target, bool includeStopToken,
    const GenerationComponents& components = {},
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket = nullptr,
    GenerationExecutor executor = nullptr);

// Raw token ids for a caller that drives a token-stream decoder itself: the decoder's extra
// stop ids join the stop set, and the stop token is delivered when the decoder receives stop
// tokens. The decoder is only read here, never pushed.
GenerationLoopTask<TokenGeneration> generateProtocolTokens(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const GenerationModel& target,
    const TokenStreamDecoder* decoder, const GenerationComponents& components = {},
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket = nullptr,
    GenerationExecutor executor = nullptr);

// The stream decoder a generation over this model uses.
std::unique_ptr<TokenStreamDecoder> makeGenerationDecoder(const GenerationModel& target,
                                                          const std::optional<ToolSpecList>& tools,
                                                          const ToolCallPolicy& policy);

}  // namespace corlith

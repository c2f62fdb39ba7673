// The streaming entry points with a draft model: the plain loop over a speculative iterator.
// The iterator is built and both models prefilled on the executor before these return; their
// errors (a draft count below 1, caches that cannot be trimmed or disagree in position) are
// thrown here, before any stream exists. A wired-memory ticket is started (waiting for
// admission) before the iterator is built and ended when the loop is done.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/generation/generate.h"
#include "runtime/generation/wired_memory_ticket.h"

namespace corlith {

GenerationLoopTask<Generation> generate(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const GenerationModel& target,
    std::shared_ptr<LanguageModel> draftModel, std::optional<KVCacheList> draftCache,
    int64_t numDraftTokens, const GenerationComponents& components = {},
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket = nullptr,
    const std::optional<ToolSpecList>& tools = std::nullopt, GenerationExecutor executor = nullptr);

// Raw token ids; stop tokens are never handed on.
GenerationLoopTask<TokenGeneration> generateTokens(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const GenerationModel& target,
    std::shared_ptr<LanguageModel> draftModel, std::optional<KVCacheList> draftCache,
    int64_t numDraftTokens, const GenerationComponents& components = {},
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket = nullptr,
    GenerationExecutor executor = nullptr);

class MTPDrafterModel;

// The same with a multi-token-prediction drafter; a block size below 2 is refused.
GenerationLoopTask<Generation> generate(
    const LMInput& input, std::optional<KVCacheList> cache, const GenerateParameters& parameters,
    const GenerationModel& target, std::shared_ptr<MTPDrafterModel> mtpDrafter, int64_t blockSize,
    const GenerationComponents& components = {},
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket = nullptr,
    const std::optional<ToolSpecList>& tools = std::nullopt, GenerationExecutor executor = nullptr);

GenerationLoopTask<TokenGeneration> generateTokens(
    const LMInput& input, std::optional<KVCacheList> cache, const GenerateParameters& parameters,
    const GenerationModel& target, std::shared_ptr<MTPDrafterModel> mtpDrafter, int64_t blockSize,
    const GenerationComponents& components = {},
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket = nullptr,
    GenerationExecutor executor = nullptr);

}  // namespace corlith

// The streaming entry points with a draft model: the plain loop over a speculative iterator.
// The iterator is built and both models prefilled on the executor before these return; their
// errors (a draft count below 1, caches that cannot be trimmed or disagree in position) are
// thrown here, before any stream exists.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/generation/generate.h"

namespace corlith {

GenerationLoopTask<Generation> generate(const LMInput& input, std::optional<KVCacheList> cache,
                                        std::optional<LMOutput::State> state,
                                        const GenerateParameters& parameters,
                                        const GenerationModel& target,
                                        std::shared_ptr<LanguageModel> draftModel,
                                        std::optional<KVCacheList> draftCache, int64_t numDraftTokens,
                                        const GenerationComponents& components = {},
                                        const std::optional<ToolSpecList>& tools = std::nullopt,
                                        GenerationExecutor executor = nullptr);

// Raw token ids; stop tokens are never handed on.
GenerationLoopTask<TokenGeneration> generateTokens(const LMInput& input,
                                                   std::optional<KVCacheList> cache,
                                                   std::optional<LMOutput::State> state,
                                                   const GenerateParameters& parameters,
                                                   const GenerationModel& target,
                                                   std::shared_ptr<LanguageModel> draftModel,
                                                   std::optional<KVCacheList> draftCache,
                                                   int64_t numDraftTokens,
                                                   const GenerationComponents& components = {},
                                                   GenerationExecutor executor = nullptr);

}  // namespace corlith

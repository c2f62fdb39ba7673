/*
 * Keeps a draft model's origin in a variant whose alternative is picked by the constructor used.
 * The accessors branch on that alternative, and one that does not apply answers null or nullopt,
 * so a caller can weigh the estimate before it runs the loader.
 */
#include "runtime/input/chat_session_speculative_decoding.h"

namespace corlith {

SpeculativeDecodingConfig::SpeculativeDecodingConfig(
    std::shared_ptr<ModelContainer> draftModel, int64_t numDraftTokens,
    std::optional<SpeculativeDecodingMemoryPolicy> memoryPolicy)
    : source_(Loaded{std::move(draftModel)}),
      numDraftTokens_(numDraftTokens),
      memoryPolicy_(std::move(memoryPolicy)) {}

SpeculativeDecodingConfig::SpeculativeDecodingConfig(
    int64_t draftModelBytes, int64_t numDraftTokens,
    std::optional<SpeculativeDecodingMemoryPolicy> memoryPolicy, DraftModelLoader loadDraftModel)
    : source_(Deferred{draftModelBytes < 0 ? 0 : draftModelBytes, std::move(loadDraftModel)}),
      numDraftTokens_(numDraftTokens),
      memoryPolicy_(std::move(memoryPolicy)) {}

std::shared_ptr<ModelContainer> SpeculativeDecodingConfig::draftModel() const {
  if (auto* loaded = std::get_if<Loaded>(&source_)) return loaded->container;
  return nullptr;
}

std::optional<int64_t> SpeculativeDecodingConfig::estimatedDraftModelBytes() const {
  if (auto* deferred = std::get_if<Deferred>(&source_)) return deferred->bytes;
  return std::nullopt;
}

std::shared_ptr<ModelContainer> SpeculativeDecodingConfig::loadDraftModel() const {
  if (auto* loaded = std::get_if<Loaded>(&source_)) return loaded->container;
  // Loaded is ruled out above, so the get finds Deferred. An empty std::function here would throw
  // std::bad_function_call, so a deferred source needs a real loader.
  return std::get<Deferred>(source_).loader();
}

}  // namespace corlith

/*
 * Passes each token id through an incremental detokenizer and hands the resulting text to the
 * reasoning emitter.
 */
#include "runtime/generation/reasoning_token_collector.h"

namespace corlith {

ReasoningTokenCollector::ReasoningTokenCollector(const ReasoningConfig& config, bool primedInside,
                                                 std::shared_ptr<const Tokenizer> tokenizer)
    : emitter_(config, primedInside), detokenizer_(std::move(tokenizer)) {}

std::vector<ReasoningEventEmitter::Segment> ReasoningTokenCollector::ingest(int token) {
  // Recorded before decoding, so an id that yields no text yet is still remembered.
  reasoningTokenIDs_.push_back(token);
  detokenizer_.append(token);
  auto text = detokenizer_.next();
  if (!text) return {};
  return emitter_.process(*text);
}

}  // namespace corlith

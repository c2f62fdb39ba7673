// What the generation loops need of a token iterator: one token id per next(), the limit and
// counts for the completion record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/generation/generation_events.h"

namespace corlith {

class TokenIteratorProtocol {
 public:
  virtual ~TokenIteratorProtocol() = default;
  // The next token id, or nullopt at the end.
  virtual std::optional<int> next() = 0;
  virtual std::optional<int64_t> maxTokens() const = 0;
  virtual int64_t tokenCount() const = 0;
  virtual double promptPrefillTime() const = 0;
  virtual std::shared_ptr<const SpeculativeDecodingTelemetry> speculativeDecodingTelemetry() const {
    return nullptr;
  }
  // The loop saw a stop token it will not hand on.
  virtual void discardGeneratedToken() {}
};

// Iterators that need a last call after the final token (speculative rounds).
class GenerationFinalizingTokenIterator {
 public:
  virtual ~GenerationFinalizingTokenIterator() = default;
  virtual void finalizeGeneration() = 0;
};

// Iterators that count speculative drafts.
class MTPStatsCollecting {
 public:
  virtual ~MTPStatsCollecting() = default;
  virtual int64_t proposedDraftTokens() const = 0;
  virtual int64_t acceptedDraftTokens() const = 0;
  virtual std::optional<std::string> passthroughReason() const = 0;
};

}  // namespace corlith

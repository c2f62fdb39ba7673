// The reasoning emitter fed with token ids: detokenizes incrementally and remembers every id it
// was given, so a reasoning-only phase can be continued from its tokens.
#pragma once

#include <memory>
#include <vector>

#include "runtime/generation/reasoning_event_emitter.h"
#include "runtime/loading/naive_streaming_detokenizer.h"

namespace corlith {

class ReasoningTokenCollector {
 public:
  ReasoningTokenCollector(const ReasoningConfig& config, bool primedInside,
                          std::shared_ptr<const Tokenizer> tokenizer);

  std::vector<ReasoningEventEmitter::Segment> ingest(int token);
  // The emitter's held-back text; bytes of an unfinished character in the detokenizer are dropped.
  std::vector<ReasoningEventEmitter::Segment> finalize() { return emitter_.finalize(); }

  const std::vector<int>& reasoningTokenIDs() const { return reasoningTokenIDs_; }
  bool isInsideReasoning() const { return emitter_.isInsideReasoning(); }
  bool shouldStopAfterReasoning() const { return emitter_.hasClosedReasoning(); }

 private:
  ReasoningEventEmitter emitter_;
  NaiveStreamingDetokenizer detokenizer_;
  std::vector<int> reasoningTokenIDs_;
};

}  // namespace corlith

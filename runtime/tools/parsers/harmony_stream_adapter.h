// The token-level stream decoder of the "gpt_oss" format, and its rule for keeping the KV
// cache across a tool turn.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "runtime/cache/prompt/prompt_cache_reuse.h"
#include "runtime/tools/parsers/harmony_frame_parser.h"
#include "runtime/tools/parsers/harmony_output_router.h"
#include "runtime/tools/stop_string_filter.h"
#include "runtime/tools/token_stream_decoder.h"

namespace corlith {

class HarmonyStreamAdapter : public TokenStreamDecoder {
 public:
  // None when the tokenizer lacks the protocol's control tokens.
  static std::unique_ptr<HarmonyStreamAdapter> make(std::shared_ptr<const Tokenizer> tokenizer,
                                                    const std::optional<ToolSpecList>& tools,
                                                    const std::set<std::string>& stopStrings,
                                                    ToolCallPolicy toolCallPolicy = {});

  std::set<int> additionalStopTokenIDs() const override { return additionalStopTokenIDs_; }
  bool receivesStopTokens() const override { return true; }
  bool isInsideReasoning() const override { return parser_.isInsideReasoning(); }
  int rejectedToolCallCount() const override { return rejectedToolCallCount_; }
  int recoveredToolCallCount() const override { return 0; }
  bool push(int token, const TokenStreamEmit& emit) override;
  bool finish(const TokenStreamEmit& emit) override;

 private:
  HarmonyStreamAdapter(HarmonyFrameParser parser, HarmonyOutputRouter router,
                       StopStringFilter filter)
      : parser_(std::move(parser)),
        router_(std::move(router)),
        stopStringFilter_(std::move(filter)) {}
  bool deliver(const std::vector<HarmonyParseStep>& steps, const TokenStreamEmit& emit);
  bool deliver(const HarmonyOutputRouter::Event& event, const TokenStreamEmit& emit);
  bool flush(const TokenStreamEmit& emit);

  HarmonyFrameParser parser_;
  HarmonyOutputRouter router_;
  StopStringFilter stopStringFilter_;
  int rejectedToolCallCount_ = 0;
  std::set<int> additionalStopTokenIDs_;
  std::set<int> endTokenIDs_;  // end generation without being protocol tokens
};

// Lets a turn that continues after the model's own "<|call|>" keep the cache.
struct HarmonyToolRestartRule : PromptCacheReuseRule {
  int callToken = 0;

  explicit HarmonyToolRestartRule(int callToken) : callToken(callToken) {}
  std::optional<PromptCacheReuseDecision> reuse(const PromptCacheTurn& turn,
                                                const PromptCacheState& cache) const override;
};

}  // namespace corlith

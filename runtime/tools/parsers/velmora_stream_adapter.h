// The token-level stream decoder of the "tamrel" format, and its rule for keeping the KV
// cache across a tool turn.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "runtime/cache/prompt/prompt_cache_reuse.h"
#include "runtime/tools/parsers/velmora_protocol_decoder.h"
#include "runtime/tools/stop_string_filter.h"
#include "runtime/tools/token_stream_decoder.h"

namespace corlith {

class VelmoraStreamAdapter : public TokenStreamDecoder {
 public:
  // None when the tokenizer lacks the protocol's control tokens.
  static std::unique_ptr<VelmoraStreamAdapter> make(std::shared_ptr<const Tokenizer> tokenizer,
                                                    const std::optional<ToolSpecList>& tools,
                                                    const std::set<std::string>& stopStrings,
                                                    ToolCallPolicy toolCallPolicy = {});

  std::set<int> additionalStopTokenIDs() const override { return additionalStopTokenIDs_; }
  bool receivesStopTokens() const override { return true; }
  bool isInsideReasoning() const override { return protocolDecoder_.isInsideReasoning(); }
  int rejectedToolCallCount() const override { return rejectedToolCallCount_; }
  int recoveredToolCallCount() const override { return 0; }
  bool push(int token, const TokenStreamEmit& emit) override;
  bool finish(const TokenStreamEmit& emit) override;

 private:
  VelmoraStreamAdapter(VelmoraProtocolDecoder decoder, StopStringFilter filter)
      : protocolDecoder_(std::move(decoder)), stopStringFilter_(std::move(filter)) {}
  bool deliver(const TokenStreamEvent& event, const TokenStreamEmit& emit);
  bool flush(const TokenStreamEmit& emit);

  VelmoraProtocolDecoder protocolDecoder_;
  StopStringFilter stopStringFilter_;
  int rejectedToolCallCount_ = 0;
  std::set<int> additionalStopTokenIDs_;
  std::set<int> endTokenIDs_;  // end generation without being protocol tokens
};

// Lets a turn that continues after the model's own tool frame keep the cache.
class VelmoraToolRestartRule : public PromptCacheReuseRule {
 public:
  // None unless the four control tokens exist with distinct ids.
  static std::optional<VelmoraToolRestartRule> make(std::shared_ptr<const Tokenizer> tokenizer);

  std::optional<PromptCacheReuseDecision> reuse(const PromptCacheTurn& turn,
                                                const PromptCacheState& cache) const override;

  int startToken = 0, messageToken = 0, eomToken = 0, eotToken = 0;

 private:
  explicit VelmoraToolRestartRule(std::shared_ptr<const Tokenizer> tokenizer)
      : tokenizer_(std::move(tokenizer)) {}
  // Positions of the tokens that close assistant frames addressed to a tool.
  std::vector<size_t> assistantToolCommitIndices(const std::vector<int>& tokens) const;

  std::shared_ptr<const Tokenizer> tokenizer_;
};

}  // namespace corlith

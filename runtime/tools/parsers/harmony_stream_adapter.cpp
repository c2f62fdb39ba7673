/*
 * Passes each generated token through the frame parser and the router, and hands the resulting
 * events to the caller's emit callback. Answer text goes through the stop string filter on the
 * way, reasoning does not. A false from emit, or a matched stop string, travels back through
 * deliver() as the result of push() or finish() and drops the events still waiting. The restart
 * rule is separate and works on the prompt of the next turn.
 */
#include "runtime/tools/parsers/harmony_stream_adapter.h"

#include <algorithm>

#include "runtime/tools/parsers/token_protocol_support.h"

namespace corlith {

std::unique_ptr<HarmonyStreamAdapter> HarmonyStreamAdapter::make(
    std::shared_ptr<const Tokenizer> tokenizer, const std::optional<ToolSpecList>& tools,
    const std::set<std::string>& stopStrings, ToolCallPolicy toolCallPolicy) {
  std::optional<HarmonyFrameParser> parser = HarmonyFrameParser::make(tokenizer);
  if (!parser) return nullptr;
  // Copied out before the parser is moved into the adapter; from then on only adapter->parser_ may
  // be asked.
  std::set<int> stops = parser->semanticStopTokenIDs();
  std::unique_ptr<HarmonyStreamAdapter> adapter(new HarmonyStreamAdapter(
      std::move(*parser), HarmonyOutputRouter(tokenizer, tools, toolCallPolicy),
      StopStringFilter(stopStrings)));
  adapter->additionalStopTokenIDs_ = std::move(stops);
  adapter->endTokenIDs_ =
      tokenprotocol::endTokenIDs(*tokenizer, {}, adapter->parser_.controls().all());
  return adapter;
}

// Sends answer text the filter still holds as a possible start of a stop string. It runs before a
// call or rejection so that the text keeps its place ahead of it.
bool HarmonyStreamAdapter::flush(const TokenStreamEmit& emit) {
  if (std::optional<std::string> held = stopStringFilter_.finish())
    return emit(TokenStreamEvent::response(*held));
  return true;
}

bool HarmonyStreamAdapter::deliver(const HarmonyOutputRouter::Event& event,
                                   const TokenStreamEmit& emit) {
  using Kind = HarmonyOutputRouter::Event::Kind;
  switch (event.kind) {
    case Kind::reasoning:
      return emit(TokenStreamEvent::reasoning(event.text));
    case Kind::response: {
      StopStringFilter::Result filtered = stopStringFilter_.process(event.text);
      // Text the filter lets through goes out before the stop event.
      if (filtered.text && !emit(TokenStreamEvent::response(*filtered.text))) return false;
      if (filtered.stopped) {
        emit(TokenStreamEvent::stop());
        return false;
      }
      return true;
    }
    case Kind::toolCall:
      if (!flush(emit)) return false;
      return emit(TokenStreamEvent::call(*event.toolCall));
    case Kind::rejectedToolCall:
      // Counted first, so the rejection is included even if emit ends the stream during the flush.
      ++rejectedToolCallCount_;
      if (!flush(emit)) return false;
      return emit(TokenStreamEvent::rejected(*event.rejection));
  }
  return true;
}

bool HarmonyStreamAdapter::deliver(const std::vector<HarmonyParseStep>& steps,
                                   const TokenStreamEmit& emit) {
  for (const auto& step : steps)
    for (const auto& event : router_.route(step))
      if (!deliver(event, emit)) return false;
  return true;
}

bool HarmonyStreamAdapter::push(int token, const TokenStreamEmit& emit) {
  // The end token that stopped generation is no payload: its text must not reach the answer.
  if (endTokenIDs_.count(token)) return true;
  return deliver(parser_.push(token), emit);
}

// The parser's last steps can still add answer text, so the filter is flushed after them.
bool HarmonyStreamAdapter::finish(const TokenStreamEmit& emit) {
  if (!deliver(parser_.finish(), emit)) return false;
  for (const auto& event : router_.finish())
    if (!deliver(event, emit)) return false;
  return flush(emit);
}

std::optional<PromptCacheReuseDecision> HarmonyToolRestartRule::reuse(
    const PromptCacheTurn& turn, const PromptCacheState& cache) const {
  if (!turn.isToolResultContinuation) return std::nullopt;
  if (cache.tokens.empty() || !cache.tokensMatchCache) return std::nullopt;
  if (turn.carriesNewMedia || turn.carriesAttentionMask) return std::nullopt;
  if (!turn.structuredToolCallCount || *turn.structuredToolCallCount < 1) return std::nullopt;
  // Each structured call must have its own call token in the prompt: two calls but one token means
  // no reuse.
  auto calls = std::count(turn.promptTokens.begin(), turn.promptTokens.end(), callToken);
  if (calls != *turn.structuredToolCallCount) return std::nullopt;
  auto last = std::find(turn.promptTokens.rbegin(), turn.promptTokens.rend(), callToken);
  // With 10 tokens and the last call token at index 6, rend() - last is 7, giving 6. The count
  // check above guarantees a match, so this cannot wrap below zero.
  size_t position = static_cast<size_t>(turn.promptTokens.rend() - last) - 1;
  return tokenprotocol::toolRestartDecision(turn, cache, position, callToken);
}

}  // namespace corlith

/*
 * Runs generated tokens through the Velmora frame decoder, applies stop strings to the answer text
 * and emits events to a callback; separately, finds where a prompt's tool frames end so that a
 * cached prefix can be kept. In the adapter, push takes a token through the parser and route to
 * deliver, and finish does the same with the parser's last step before it releases text held by
 * the stop filter. False travels back to the caller when the callback refuses an event or a stop
 * string is met. The restart rule shares no state with the adapter and scans prompt tokens itself.
 */
#include "runtime/tools/parsers/velmora_stream_adapter.h"

#include <algorithm>

#include "runtime/tools/parsers/token_protocol_support.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

std::unique_ptr<VelmoraStreamAdapter> VelmoraStreamAdapter::make(
    std::shared_ptr<const Tokenizer> tokenizer, const std::optional<ToolSpecList>& tools,
    const std::set<std::string>& stopStrings, ToolCallPolicy toolCallPolicy) {
  std::optional<VelmoraProtocolDecoder> decoder =
      VelmoraProtocolDecoder::make(tokenizer, tools, toolCallPolicy);
  if (!decoder) return nullptr;
  // Plain new is needed because the constructor is private and std::make_unique could not reach
  // it.
  std::unique_ptr<VelmoraStreamAdapter> adapter(
      new VelmoraStreamAdapter(std::move(*decoder), StopStringFilter(stopStrings)));
  // "<|eom|>" is no stop: generation goes on after a frame it closes.
  for (const char* text : {"<|eot|>", "<|end_of_text|>"})
    if (std::optional<int> id = tokenizer->convertTokenToId(text))
      adapter->additionalStopTokenIDs_.insert(*id);
  // Must follow the loop above, whose ids it takes. The control ids go in as well because the set
  // is to hold no protocol tokens: "<|eot|>" stops generation, yet the parser has to see it to
  // close the frame.
  adapter->endTokenIDs_ =
      tokenprotocol::endTokenIDs(*tokenizer, adapter->additionalStopTokenIDs_,
                                 adapter->protocolDecoder_.parser().controls().all());
  return adapter;
}

// Releases answer text the stop filter was still holding. True when there was none, otherwise the
// callback's own answer.
bool VelmoraStreamAdapter::flush(const TokenStreamEmit& emit) {
  if (std::optional<std::string> held = stopStringFilter_.finish())
    return emit(TokenStreamEvent::response(*held));
  return true;
}

bool VelmoraStreamAdapter::deliver(const TokenStreamEvent& event, const TokenStreamEmit& emit) {
  switch (event.kind) {
    case TokenStreamEvent::Kind::response: {
      StopStringFilter::Result filtered = stopStringFilter_.process(event.text);
      bool accepted = true;
      if (filtered.text) accepted = emit(TokenStreamEvent::response(*filtered.text));
      if (!filtered.stopped) return accepted;
      // Text before the stop string has gone out already; the result of this emit is ignored since
      // false is returned either way.
      if (accepted) emit(TokenStreamEvent::stop());
      return false;
    }
    case TokenStreamEvent::Kind::toolCall:
      // Held answer text was generated before the call, so it goes out first to keep the order.
      if (!flush(emit)) return false;
      return emit(event);
    case TokenStreamEvent::Kind::rejectedToolCall:
      // Counted before anything is emitted, so the count includes a call whose event the callback
      // refuses.
      ++rejectedToolCallCount_;
      if (!flush(emit)) return false;
      return emit(event);
    // These pass by the stop filter: stop strings are not looked for in reasoning, and held answer
    // text stays held.
    case TokenStreamEvent::Kind::reasoning:
    case TokenStreamEvent::Kind::protocolError:
    case TokenStreamEvent::Kind::stop:
      return emit(event);
  }
  return true;
}

bool VelmoraStreamAdapter::push(int token, const TokenStreamEmit& emit) {
  // The end token that stopped generation is no payload: its text must not reach the answer.
  if (endTokenIDs_.count(token)) return true;
  VelmoraParseStep step = protocolDecoder_.parser().push(token);
  std::optional<TokenStreamEvent> event = protocolDecoder_.route(step);
  if (!event) return true;
  return deliver(*event, emit);
}

bool VelmoraStreamAdapter::finish(const TokenStreamEmit& emit) {
  if (std::optional<VelmoraParseStep> step = protocolDecoder_.parser().finish())
    if (std::optional<TokenStreamEvent> event = protocolDecoder_.route(*step))
      if (!deliver(*event, emit)) return false;
  return flush(emit);
}

std::optional<VelmoraToolRestartRule> VelmoraToolRestartRule::make(
    std::shared_ptr<const Tokenizer> tokenizer) {
  if (!tokenizer) return std::nullopt;
  int ids[4];
  const char* texts[] = {"<|start|>", "<|message|>", "<|eom|>", "<|eot|>"};
  for (int i = 0; i < 4; ++i) {
    std::optional<int> id = tokenizer->convertTokenToId(texts[i]);
    if (!id) return std::nullopt;
    ids[i] = *id;
  }
  // A set drops duplicates, so fewer than four members means two control texts share an id.
  if (std::set<int>(ids, ids + 4).size() != 4) return std::nullopt;
  VelmoraToolRestartRule rule(std::move(tokenizer));
  rule.startToken = ids[0];
  rule.messageToken = ids[1];
  rule.eomToken = ids[2];
  rule.eotToken = ids[3];
  return rule;
}

// Walks the frames from left to right. With start, header, message, payload and "<|eom|>" at
// positions 0 to 4 and a header that decodes to "assistant to=search", the result is 4.
std::vector<size_t> VelmoraToolRestartRule::assistantToolCommitIndices(
    const std::vector<int>& tokens) const {
  std::vector<size_t> commits;
  const size_t n = tokens.size();
  size_t i = 0;
  while (i < n) {
    if (tokens[i] != startToken) {
      ++i;
      continue;
    }
    if (i + 1 >= n) break;
    auto message =
        std::find(tokens.begin() + static_cast<std::ptrdiff_t>(i) + 1, tokens.end(), messageToken);
    // A frame with no message token, or with nothing after it, ends the scan; commits found
    // earlier are kept.
    if (message == tokens.end() || message + 1 == tokens.end()) break;
    std::string header = tokenizer_->decode(
        std::vector<int>(tokens.begin() + static_cast<std::ptrdiff_t>(i) + 1, message), false);
    auto close = std::find_if(message + 1, tokens.end(),
                              [&](int t) { return t == eomToken || t == eotToken; });
    if (close == tokens.end()) break;
    size_t e = static_cast<size_t>(close - tokens.begin());
    auto pieces = tokenprotocol::splitPieces(header);
    if (!pieces.empty() && pieces.front() == "assistant") {
      for (size_t p = 1; p < pieces.size(); ++p) {
        if (!tooltext::startsWith(pieces[p], "to=")) continue;
        std::string_view rest = pieces[p].substr(3);
        // Only the first "to=" piece decides. "to=search" leaves "search" and counts as a tool;
        // "self", "user" and an empty name do not.
        if (!rest.empty() && rest != "self" && rest != "user") commits.push_back(e);
        break;
      }
    }
    i = e + 1;
  }
  return commits;
}

std::optional<PromptCacheReuseDecision> VelmoraToolRestartRule::reuse(
    const PromptCacheTurn& turn, const PromptCacheState& cache) const {
  if (!turn.isToolResultContinuation) return std::nullopt;
  if (cache.tokens.empty() || !cache.tokensMatchCache) return std::nullopt;
  if (turn.carriesNewMedia || turn.carriesAttentionMask) return std::nullopt;
  if (!turn.structuredToolCallCount || *turn.structuredToolCallCount < 1) return std::nullopt;
  std::vector<size_t> commits = assistantToolCommitIndices(turn.promptTokens);
  // The frames found must match the calls the turn reports: two tool frames against one reported
  // call give no reuse.
  if (commits.size() != static_cast<size_t>(*turn.structuredToolCallCount)) return std::nullopt;
  // back() has an element here, since the count is at least 1 and equals the number of commits.
  return tokenprotocol::toolRestartDecision(turn, cache, commits.back(), eotToken);
}

}  // namespace corlith

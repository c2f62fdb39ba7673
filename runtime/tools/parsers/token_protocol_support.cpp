/*
 * Creates call ids, gathers the token ids that end a generation, splits text, and decides how a
 * tool turn extends a cached prompt. The functions keep no state between calls.
 * toolRestartDecision relies on its caller for a commit position and token that belong to the same
 * prompt, and answers none when neither of its two starting points fits.
 */
#include "runtime/tools/parsers/token_protocol_support.h"

#include <cctype>

#include "platform/unicode/unicode.h"
#include "platform/uuid/uuid_string.h"
#include "runtime/tools/tool_text.h"

namespace corlith::tokenprotocol {

std::string makeToolCallID() {
  std::string id = "call_";
  for (char c : makeUUIDHexDigits())
    id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

std::set<int> endTokenIDs(const Tokenizer& tokenizer, std::set<int> stopTokenIDs,
                          const std::set<int>& controls) {
  if (std::optional<int> eos = tokenizer.eosTokenId()) stopTokenIDs.insert(*eos);
  // Erased last, so a control token stays out even when it is also the tokenizer's end token or a
  // given stop id.
  for (int c : controls) stopTokenIDs.erase(c);
  return stopTokenIDs;
}

std::vector<std::string_view> splitPieces(std::string_view text, std::string_view delimiters) {
  std::vector<std::string_view> pieces;
  size_t start = 0, i = 0;
  auto cut = [&](size_t end) {
    if (end > start) pieces.push_back(text.substr(start, end - start));
  };
  while (i < text.size()) {
    size_t ws = tooltext::whitespaceLengthAt(text, i);
    size_t len = ws;
    if (len == 0 && delimiters.find(text[i]) != std::string_view::npos) len = 1;
    if (len > 0) {
      cut(i);
      i += len;
      start = i;
    } else {
      i = unicode::nextCodePoint(text, i);
    }
  }
  cut(text.size());
  return pieces;
}

std::optional<PromptCacheReuseDecision> toolRestartDecision(const PromptCacheTurn& turn,
                                                            const PromptCacheState& cache,
                                                            size_t commitPosition,
                                                            int commitToken) {
  size_t feedFrom;
  if (!cache.tokens.empty() && cache.tokens.back() == commitToken &&
      turn.previousGenerationUncommittedTokens.empty())
    feedFrom = commitPosition + 1;  // the cache already holds the commit token
  else if (turn.previousGenerationUncommittedTokens == std::vector<int>{commitToken})
    feedFrom = commitPosition;  // the commit token is fed again from the prompt
  else
    return std::nullopt;
  // Nothing would be left to feed: with 10 prompt tokens and an already cached commit token at
  // position 9, feedFrom is 10 and the turn is declined.
  if (feedFrom >= turn.promptTokens.size()) return std::nullopt;

  // The cached tokens stand in for the prompt before feedFrom; the two are not compared here, only
  // the prompt's tail is appended.
  std::vector<int> tokens = cache.tokens;
  tokens.insert(tokens.end(), turn.promptTokens.begin() + static_cast<std::ptrdiff_t>(feedFrom),
                turn.promptTokens.end());
  int offset = static_cast<int>(feedFrom);
  bool draftFollows = cache.hasDraftCache && cache.draftMatchesTokens;
  if (turn.usesSpeculativeDecoding && !draftFollows)
    return PromptCacheReuseDecision::extendCachedPrefixWithoutSpeculation(offset,
                                                                          std::move(tokens));
  return PromptCacheReuseDecision::extendCachedPrefix(offset, std::move(tokens));
}

}  // namespace corlith::tokenprotocol

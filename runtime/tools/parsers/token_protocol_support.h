// Small pieces shared by the two token-level tool protocols.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cache/prompt/prompt_cache_reuse.h"
#include "runtime/loading/tokenizer.h"

namespace corlith::tokenprotocol {

// "call_" and a fresh random UUID's 32 hexadecimal digits, lowercased.
std::string makeToolCallID();

// Splits at every white-space character and at every byte of `delimiters` (ASCII only);
// empty pieces are dropped.
std::vector<std::string_view> splitPieces(std::string_view text, std::string_view delimiters = {});

// The tokens that end a generation without belonging to the protocol: the tokenizer's end
// token and the given stop ids, less the protocol's control tokens. The driver pushes the stop
// token that ended generation; these must not be read as payload.
std::set<int> endTokenIDs(const Tokenizer& tokenizer, std::set<int> stopTokenIDs,
                          const std::set<int>& controls);

// What both tool-restart rules decide once they know the prompt position of the last tool
// commit and the token that commits: feed from just after it when the cache already holds
// that token, or from it when it is the one token the previous generation left uncommitted.
std::optional<PromptCacheReuseDecision> toolRestartDecision(const PromptCacheTurn& turn,
                                                            const PromptCacheState& cache,
                                                            size_t commitPosition, int commitToken);

}  // namespace corlith::tokenprotocol

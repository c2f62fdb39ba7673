// Small pieces shared by the two token-level tool protocols.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/generation/prompt_cache_reuse.h"

namespace corlith::tokenprotocol {

// "call_" and a fresh random UUID's 32 hexadecimal digits, lowercased.
std::string makeToolCallID();

// Splits at every white-space character and at every byte of `delimiters` (ASCII only);
// empty pieces are dropped.
std::vector<std::string_view> splitPieces(std::string_view text, std::string_view delimiters = {});

// What both tool-restart rules decide once they know the prompt position of the last tool
// commit and the token that commits: feed from just after it when the cache already holds
// that token, or from it when it is the one token the previous generation left uncommitted.
std::optional<PromptCacheReuseDecision> toolRestartDecision(const PromptCacheTurn& turn, const PromptCacheState& cache,
                                                            size_t commitPosition, int commitToken);

}  // namespace corlith::tokenprotocol

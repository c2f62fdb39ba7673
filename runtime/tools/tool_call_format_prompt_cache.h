// What a tool-call format contributes to the prompt-cache reuse decision of a chat turn.
#pragma once

#include <memory>
#include <vector>

#include "runtime/cache/prompt/prompt_cache_reuse.h"
#include "runtime/loading/chat.h"
#include "runtime/loading/tokenizer.h"
#include "runtime/tools/tool_call_format.h"

namespace corlith {

// The format's own rules, asked before the standard ones: the tool-restart rule of tamrel or
// gpt_oss when the tokenizer has that protocol's control tokens; empty otherwise.
std::vector<std::shared_ptr<const PromptCacheReuseRule>> promptCacheReuseRules(
    ToolCallFormat format, std::shared_ptr<const Tokenizer> tokenizer);

// How many structured tool calls the conversation holds as the format's rules count them:
// every call of the assistant messages for tamrel, the assistant messages that carry calls for
// gpt_oss, 0 for every other format.
int promptCacheStructuredToolCallCount(ToolCallFormat format,
                                       const std::vector<Chat::Message>& messages);

}  // namespace corlith

/*
 * Supplies the prompt cache with the reuse rule of a tool-call format and with the number of tool
 * calls that format sees in a conversation. Only tamrel and gptOSS contribute; other formats get
 * an empty list and a zero.
 */
#include "runtime/tools/tool_call_format_prompt_cache.h"

#include "runtime/tools/parsers/harmony_frame_parser.h"
#include "runtime/tools/parsers/harmony_stream_adapter.h"
#include "runtime/tools/parsers/velmora_stream_adapter.h"

namespace corlith {

std::vector<std::shared_ptr<const PromptCacheReuseRule>> promptCacheReuseRules(
    ToolCallFormat format, std::shared_ptr<const Tokenizer> tokenizer) {
  switch (format) {
    case ToolCallFormat::tamrel:
      if (auto rule = VelmoraToolRestartRule::make(std::move(tokenizer)))
        return {std::make_shared<const VelmoraToolRestartRule>(std::move(*rule))};
      return {};
    case ToolCallFormat::gptOSS:
      // The rule is built from the token id found here. Without one the list is empty rather than
      // holding a null rule.
      if (auto call = HarmonyFrameParser::callTokenID(std::move(tokenizer)))
        return {std::make_shared<const HarmonyToolRestartRule>(*call)};
      return {};
    default:
      return {};
  }
}

int promptCacheStructuredToolCallCount(ToolCallFormat format,
                                       const std::vector<Chat::Message>& messages) {
  if (format != ToolCallFormat::tamrel && format != ToolCallFormat::gptOSS) return 0;
  // An assistant message with three calls adds 3 for tamrel but 1 for gptOSS; an empty call list
  // adds nothing for either.
  int count = 0;
  for (const auto& message : messages) {
    if (message.role != Chat::Message::Role::assistant || !message.tool) continue;
    std::optional<std::vector<ChatToolCall>> calls = message.tool->calls();
    if (!calls) continue;  // a tool result
    if (format == ToolCallFormat::tamrel)
      count += static_cast<int>(calls->size());
    else if (!calls->empty())
      ++count;
  }
  return count;
}

}  // namespace corlith

#include "fm-executor/executor/generation_support.h"

namespace corlith {

GenerationModel generationModel(const ModelContext& context) {
  return {context.model, std::make_shared<const ModelConfiguration>(context.configuration), context.tokenizer};
}

ToolCallFormat toolCallFormat(const ModelContext& context) {
  return context.configuration.toolCallFormat.value_or(ToolCallFormat::json);
}

std::unique_ptr<TokenStreamDecoder> protocolDecoder(const ModelContext& context,
                                                    const std::optional<ToolSpecList>& tools) {
  return makeProtocolTokenStreamDecoder(toolCallFormat(context), context.tokenizer, tools,
                                        context.configuration.effectiveStopStrings(), ToolCallPolicy{});
}

void emitSegments(const std::vector<ReasoningEventEmitter::Segment>& segments, const std::string& responseEntryID,
                  const std::string& reasoningEntryID, ExecutorChannel& channel) {
  for (const auto& segment : segments) {
    if (segment.kind == ReasoningEventEmitter::Segment::Kind::reasoning)
      emitReasoningText(segment.text, reasoningEntryID, channel);
    else
      emitResponseText(segment.text, responseEntryID, channel);
  }
}

}  // namespace corlith

/*
 * Gives the generation modes their common steps around the engine: preparing the input, bundling
 * the model, choosing the tool-call format and decoder, and sending split text. Input is prepared
 * on the generation executor and then checked against the model's context before it is returned,
 * so a mode never starts on a prompt that is too long.
 */
#include "fm-executor/executor/generation_support.h"

#include <mlx/transforms.h>

#include "fm-executor/executor/context_window.h"
#include "fm-executor/model_descriptor.h"
#include "runtime/generation/generation_executor.h"

namespace corlith {

LMInput prepareOnExecutor(const ModelContext& context, const UserInput& input) {
  LMInput prepared = sharedGenerationExecutor()->sync([&] {
    LMInput prepared = context.processor->prepare(input);
    // MLX arrays are lazy, so without this the work would run later, on whichever thread first
    // needs the values.
    mlx::core::eval(prepared.text.tokens);
    if (prepared.text.mask) mlx::core::eval(*prepared.text.mask);
    return prepared;
  });
  // The length is known only after the processor has rendered and tokenized the input, so the
  // check cannot come earlier.
  requirePromptFitsContext(prepared, statedContextWindow(folderConfigData(context.configuration)));
  return prepared;
}

GenerationModel generationModel(const ModelContext& context) {
  // The configuration is copied into shared ownership, so the engine's copy does not depend on how
  // long `context` lives.
  return {context.model, std::make_shared<const ModelConfiguration>(context.configuration),
          context.tokenizer};
}

ToolCallFormat toolCallFormat(const ModelContext& context) {
  return context.configuration.toolCallFormat.value_or(ToolCallFormat::json);
}

std::unique_ptr<TokenStreamDecoder> protocolDecoder(const ModelContext& context,
                                                    const std::optional<ToolSpecList>& tools) {
  // Uses the same fallback format as the text router, so both routes agree on a model that names
  // none.
  return makeProtocolTokenStreamDecoder(toolCallFormat(context), context.tokenizer, tools,
                                        context.configuration.effectiveStopStrings(),
                                        ToolCallPolicy{});
}

void emitSegments(const std::vector<ReasoningEventEmitter::Segment>& segments,
                  const std::string& responseEntryID, const std::string& reasoningEntryID,
                  ExecutorChannel& channel) {
  for (const auto& segment : segments) {
    if (segment.kind == ReasoningEventEmitter::Segment::Kind::reasoning)
      emitReasoningText(segment.text, reasoningEntryID, channel);
    else
      emitResponseText(segment.text, responseEntryID, channel);
  }
}

}  // namespace corlith

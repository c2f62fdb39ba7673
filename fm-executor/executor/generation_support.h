// What the generation modes share around the runtime's generation entry points: the model as
// the engine takes it, stopping a running generation and waiting for it, and sending the
// reasoning splitter's segments under their two entries.
#pragma once

#include <string>
#include <vector>

#include "fm-executor/response_events.h"
#include "runtime/generation/generate.h"
#include "runtime/generation/reasoning_event_emitter.h"
#include "runtime/loading/model_context.h"
#include "runtime/loading/user_input.h"
#include "runtime/tools/token_stream_decoder.h"

namespace corlith {

GenerationModel generationModel(const ModelContext& context);

// Cancels the generation (its stream) and waits until its loop has ended.
template <typename Output>
void stopGeneration(GenerationLoopTask<Output>& task) {
  task.stream.cancel();
  task.completion.wait();
}

// The input processor's answer for `input`, prepared (and its tokens evaluated) on the generation
// executor, where the model's arrays live. A prompt that fills the model's stated context is
// refused (requirePromptFitsContext).
LMInput prepareOnExecutor(const ModelContext& context, const UserInput& input);

// The configuration's tool-call format, "json" when it names none.
ToolCallFormat toolCallFormat(const ModelContext& context);
// The token-protocol decoder of the model's format (none for formats without one), stopping at
// the configuration's stop strings, or at its extra end tokens when it has none.
std::unique_ptr<TokenStreamDecoder> protocolDecoder(const ModelContext& context,
                                                    const std::optional<ToolSpecList>& tools);

// Reasoning segments under the reasoning entry, response segments under the response entry.
void emitSegments(const std::vector<ReasoningEventEmitter::Segment>& segments,
                  const std::string& responseEntryID, const std::string& reasoningEntryID,
                  ExecutorChannel& channel);

}  // namespace corlith

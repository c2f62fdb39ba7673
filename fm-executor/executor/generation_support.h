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

namespace corlith {

GenerationModel generationModel(const ModelContext& context);

// Cancels the generation (its stream) and waits until its loop has ended.
template <typename Output>
void stopGeneration(GenerationLoopTask<Output>& task) {
  task.stream.cancel();
  task.completion.wait();
}

// Reasoning segments under the reasoning entry, response segments under the response entry.
void emitSegments(const std::vector<ReasoningEventEmitter::Segment>& segments, const std::string& responseEntryID,
                  const std::string& reasoningEntryID, ExecutorChannel& channel);

}  // namespace corlith

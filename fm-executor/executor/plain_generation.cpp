/*
 * Runs a generation without tools or reasoning and forwards its events to the channel as they
 * arrive. The loop ends when the stream does, and only that normal end reaches the final wait and
 * GPU synchronization.
 */
#include "fm-executor/executor/plain_generation.h"

#include "fm-executor/device_services.h"
#include "fm-executor/executor/generation_support.h"
#include "fm-executor/sampling_parameters.h"
#include "platform/concurrency/cancellation.h"
#include "runtime/tools/rejected_tool_call.h"

namespace corlith {

void runPlainGeneration(const LMInput& input, const ModeRequest& request,
                        const ModelContext& context, ExecutorChannel& channel) {
  GenerateParameters parameters =
      makeParameters(request.tokenLimit(), request.temperature, request.samplingConfiguration);
  auto task = generate(input, std::nullopt, std::nullopt, parameters, generationModel(context));
  while (auto event = task.stream.next()) {
    // Checked before the event is used, so text that arrives after cancellation is not emitted.
    if (isTaskCancelled()) {
      stopGeneration(task);
      throw CancellationError();
    }
    if (const std::string* text = event->chunk()) {
      emitResponseText(*text, request.responseEntryID, channel);
    } else if (const auto* info = event->info()) {
      // Zero is the reasoning token count, as this mode tracks none.
      emitUsage(makeUsage(*info, 0), request.responseEntryID, channel);
    } else if (const auto* rejection = event->rejectedToolCall()) {
      stopGeneration(task);
      throw RejectedToolCallError(*rejection);
    }
  }
  // The task must finish before the GPU stream is synchronized.
  task.completion.wait();
  synchronizeGPUStream();
}

}  // namespace corlith

/*
 * Runs a request that has to end in a tool call. The tools become a structural-tag grammar and an
 * envelope schema; the envelope serves only to estimate how many tokens a short call needs, so
 * that room can be kept for it. Reasoning, if configured, streams to the channel as it comes, and
 * its token ids are then carried into the guided loop's input. The loop's text gathers in a buffer
 * and is turned into an event only after the loop has ended, followed by usage or the
 * incomplete-output marker.
 */
#include "fm-executor/executor/required_tool_call.h"

#include "fm-executor/device_services.h"
#include "fm-executor/executor/generation_support.h"
#include "fm-executor/executor/guided_run.h"
#include "fm-executor/executor/reasoning_decisions.h"
#include "fm-executor/executor/required_tool_call_event.h"
#include "fm-executor/guided/guided_diagnostics.h"
#include "fm-executor/guided/guided_generation_error.h"
#include "fm-executor/sampling_parameters.h"
#include "fm-executor/schema_converter.h"
#include "platform/concurrency/cancellation.h"
#include "runtime/generation/reasoning_token_collector.h"

namespace corlith {

namespace {
// Streams the model's free reasoning until its block closes. Returns the token ids it took, or
// none when the generation ended before reasoning closed.
std::optional<std::vector<int>> runReasoningPhase(const LMInput& input,
                                                  const ReasoningConfig& config,
                                                  const ModeRequest& request,
                                                  const ModelContext& context,
                                                  ExecutorChannel& channel) {
  bool primed = reasoningPrimedInside(input, config, *context.tokenizer);
  // The request's temperature and sampling settings shape the reasoning only; the guided loop
  // below is given none of them.
  GenerateParameters parameters =
      makeParameters(request.tokenLimit(), request.temperature, request.samplingConfiguration);
  ReasoningTokenCollector collector(config, primed, context.tokenizer);
  auto task = generateTokens(input, std::nullopt, std::nullopt, parameters,
                             generationModel(context), false);
  auto send = [&](const std::vector<ReasoningEventEmitter::Segment>& segments) {
    emitSegments(segments, request.responseEntryID, request.reasoningEntryID, channel);
  };
  bool closed = false;
  // A stream that runs dry leaves `closed` false, which is how a generation that ended inside its
  // reasoning is told from one that closed it.
  while (auto element = task.stream.next()) {
    if (isTaskCancelled()) {
      stopGeneration(task);
      throw CancellationError();
    }
    std::optional<int64_t> token = element->token();
    if (!token) continue;
    send(collector.ingest(static_cast<int>(*token)));
    if (collector.shouldStopAfterReasoning()) {
      if (auto sink = GuidedGenerationDiagnosticSink::current()) sink->recordToolReasoningClose();
      closed = true;
      break;
    }
  }
  stopGeneration(task);
  synchronizeGPUStream();
  // Whatever the collector still holds goes out even when reasoning never closed, so the partial
  // reasoning is sent before the caller reports incomplete output.
  send(collector.finalize());
  if (!closed) return std::nullopt;
  return collector.reasoningTokenIDs();
}
}  // namespace

void runRequiredToolCall(const LMInput& input,
                         const std::vector<fm::custom::Transcript::ToolDefinition>& tools,
                         const std::optional<ReasoningConfig>& toolReasoning,
                         const ModeRequest& request, const ModelContext& context,
                         ExecutorChannel& channel) {
  std::string grammarText = SchemaConverter::encodeToolCallingGrammar(tools);
  std::string envelopeJSON = SchemaConverter::encodeToolCallingEnvelopeJSON(tools);
  GuidedGrammar grammar = GuidedGrammar::fromModelCache(
      request.cacheKey, ConstraintKind::structuralTag, grammarText, context);
  int64_t limit = request.tokenLimit();
  int64_t estimate = completionEstimate(envelopeJSON, *context.tokenizer, limit);
  GuidedReserves reserves = GuidedReserves::forLimit(limit, estimate);

  std::vector<int> reasoningTokens;
  if (toolReasoning) {
    std::optional<std::vector<int>> taken =
        runReasoningPhase(input, *toolReasoning, request, context, channel);
    if (!taken) {
      emitMetadata(JSONObject{{"incompleteOutput", true}}, request.responseEntryID, channel);
      return;
    }
    reasoningTokens = std::move(*taken);
  }

  LMInput guidedInput = reasoningTokens.empty() ? input : continuationInput(input, reasoningTokens);
  // Reserves are worked out twice: `reserves.soft` comes from the whole limit and goes in here
  // with the count of reasoning tokens, then forBudget derives the loop's own reserves from the
  // budget that results.
  int64_t budget = guidedBudgetAfterReasoning(limit, static_cast<int64_t>(reasoningTokens.size()),
                                              reserves.soft);
  std::string outputBuffer;
  int64_t generated = 0;
  bool incomplete = false;
  try {
    generated = runGuidedLoop(
        guidedInput, context, *grammar.constraint,
        guidedLoopOptions(budget, grammar, GuidedReserves::forBudget(budget, estimate)),
        [&](const std::string& chunk) {
          outputBuffer += chunk;
          return recordGuidedEmit();
        });
  } catch (const GuidedGenerationError& e) {
    // Incomplete output is a result to report, so the text gathered so far is kept; other kinds go
    // on to the caller. `generated` stays 0 in this case and is not read.
    if (e.kind() != GuidedGenerationError::Kind::incompleteOutput) throw;
    incomplete = true;
  }
  // Comes before anything of the call is sent, so that a cancelled request does not deliver one.
  checkTaskCancellation();
  if (auto sink = GuidedGenerationDiagnosticSink::current())
    sink->recordBuffer(outputBuffer, incomplete);
  emitRequiredToolCallEvent(outputBuffer, request.toolCallsEntryID, channel);

  if (incomplete) {
    emitMetadata(JSONObject{{"incompleteOutput", true}}, request.responseEntryID, channel);
  } else {
    // The prompt is counted from `input`, not `guidedInput`, which may also carry the reasoning
    // tokens; those are passed separately and would otherwise count twice.
    emitUsage(guidedUsage(promptTokenCount(input), static_cast<int64_t>(reasoningTokens.size()),
                          generated),
              request.responseEntryID, channel);
  }
  synchronizeGPUStream();
}

}  // namespace corlith

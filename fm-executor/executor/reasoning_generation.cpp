/*
 * Generates raw tokens and splits them into reasoning and response segments, which are emitted as
 * they are found. If the context provides a protocol decoder, it does the splitting; otherwise
 * tokens are turned into text and the event emitter splits that. Both paths count reasoning tokens
 * in the loop, flush what is pending after it, and then emit the incomplete mark and usage.
 */
#include "fm-executor/executor/reasoning_generation.h"

#include "fm-executor/executor/generation_support.h"
#include "fm-executor/executor/reasoning_decisions.h"
#include "fm-executor/sampling_parameters.h"
#include "platform/concurrency/cancellation.h"
#include "platform/log/log.h"
#include "runtime/loading/naive_streaming_detokenizer.h"
#include "runtime/tools/token_stream_decoder.h"

namespace corlith {

namespace {
using Segment = ReasoningEventEmitter::Segment;

// One decoder event of a reasoning generation; false asks decoding to stop.
bool collectReasoningEvent(const TokenStreamEvent& event, std::vector<Segment>& segments) {
  // Only a stop event returns false. Protocol errors and rejected calls are logged and decoding
  // goes on, so they do not end the request.
  switch (event.kind) {
    case TokenStreamEvent::Kind::reasoning:
      segments.push_back(Segment::reasoning(event.text));
      return true;
    case TokenStreamEvent::Kind::response:
      segments.push_back(Segment::response(event.text));
      return true;
    case TokenStreamEvent::Kind::toolCall:
      return true;  // no tools are declared here
    case TokenStreamEvent::Kind::protocolError:
      executorProtocolLogger().error(event.text);
      return true;
    case TokenStreamEvent::Kind::rejectedToolCall:
      logRejectedToolCall(*event.rejection);
      return true;
    case TokenStreamEvent::Kind::stop:
      return false;
  }
  return true;
}
}  // namespace

void runReasoning(const LMInput& input, const ReasoningConfig& reasoningConfig, bool primedInside,
                  const ModeRequest& request, const ModelContext& context,
                  ExecutorChannel& channel) {
  GenerateParameters parameters =
      makeParameters(request.tokenLimit(), request.temperature, request.samplingConfiguration);
  // Used only when there is no decoder; primedInside sets its starting state, so a prompt that
  // already opened a reasoning block needs no opening marker in the output.
  ReasoningEventEmitter emitter(reasoningConfig, primedInside);
  std::unique_ptr<TokenStreamDecoder> decoder = protocolDecoder(context, std::nullopt);
  NaiveStreamingDetokenizer detokenizer(context.tokenizer);
  auto task = generateProtocolTokens(input, std::nullopt, std::nullopt, parameters,
                                     generationModel(context), decoder.get());

  std::optional<GenerateCompletionInfo> info;
  int64_t reasoningTokenCount = 0;
  std::vector<Segment> segments;
  bool stoppedEarly = false;
  while (auto element = task.stream.next()) {
    if (isTaskCancelled()) {
      stopGeneration(task);
      throw CancellationError();
    }
    // Completion info arrives in the same stream as the tokens, so it is kept for the usage event
    // and skips token handling.
    if (const auto* completion = element->info()) {
      info = *completion;
      continue;
    }
    int token = static_cast<int>(*element->token());
    if (decoder) {
      // Counted by the state before the token is pushed. If the state changes on single marker
      // tokens, an opening marker, two thoughts, a closing marker and one answer token count as 3:
      // the opener is seen from outside, the closer from inside.
      if (decoder->isInsideReasoning()) ++reasoningTokenCount;
      segments.clear();
      bool keepGoing = true;
      // One token can produce several events. The callback records a stop in keepGoing, which is
      // checked beside push's own result.
      bool more = decoder->push(token, [&](const TokenStreamEvent& event) {
        if (!collectReasoningEvent(event, segments)) keepGoing = false;
        return keepGoing;
      });
      // Emitted before the stop check, so text decoded ahead of a stop in the same token still
      // reaches the channel.
      emitSegments(segments, request.responseEntryID, request.reasoningEntryID, channel);
      if (!more || !keepGoing) {
        stopGeneration(task);
        stoppedEarly = true;
        break;
      }
    } else {
      if (emitter.isInsideReasoning()) ++reasoningTokenCount;
      detokenizer.append(token);
      // The detokenizer may have no text ready for a token; the token is still counted, and its
      // text comes with a later one.
      if (auto text = detokenizer.next())
        emitSegments(emitter.process(*text), request.responseEntryID, request.reasoningEntryID,
                     channel);
    }
  }
  // After an early stop the task was already told to end, so only a stream that ran out is waited
  // for here.
  if (!stoppedEarly) task.completion.wait();

  bool endedInsideReasoning;
  if (decoder) {
    // Read before finish, so the answer reflects where the last token left the decoder, not any
    // state change made by flushing.
    endedInsideReasoning = decoder->isInsideReasoning();
    segments.clear();
    decoder->finish(
        [&](const TokenStreamEvent& event) { return collectReasoningEvent(event, segments); });
    emitSegments(segments, request.responseEntryID, request.reasoningEntryID, channel);
  } else {
    emitSegments(emitter.finalize(), request.responseEntryID, request.reasoningEntryID, channel);
    endedInsideReasoning = emitter.isInsideReasoning();
  }
  if (endedInsideReasoning)
    emitMetadata(JSONObject{{"incompleteOutput", true}}, request.responseEntryID, channel);
  // Info is empty if the loop broke off before the completion element arrived; no usage event is
  // sent then.
  if (info) {
    emitUsage(makeUsage(*info, reasoningTokenCount), request.responseEntryID, channel);
  }
}

}  // namespace corlith

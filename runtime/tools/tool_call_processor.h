// Turns one generation's detokenized text, chunk by chunk, into response text, accepted tool
// calls and rejected tool calls, in the dialect of one format. It holds back text that may
// start a call, collects a call until it is complete, releases text that turns out not to be
// one, bounds what a runaway call may take, and keeps every output in stream order.
//
// One processor serves one generation; it is not thread-safe and takes no locks.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/tools/json_leading_object_scanner.h"
#include "runtime/tools/rejected_tool_call.h"
#include "runtime/tools/text_tool_call_recovery_scanner.h"
#include "runtime/tools/tool_call.h"
#include "runtime/tools/tool_call_format.h"
#include "runtime/tools/tool_call_parser.h"
#include "runtime/tools/tool_call_policy.h"

namespace corlith {

class ToolCallProcessor {
 public:
  struct Output {
    enum class Kind { response, toolCall, rejectedToolCall };
    Kind kind = Kind::response;
    std::string text;                           // response
    std::optional<ToolCall> toolCall;           // toolCall
    std::optional<RejectedToolCall> rejection;  // rejectedToolCall

    static Output response(std::string text) {
      return Output{Kind::response, std::move(text), {}, {}};
    }
    static Output call(ToolCall c) { return Output{Kind::toolCall, {}, std::move(c), {}}; }
    static Output rejected(RejectedToolCall r) {
      return Output{Kind::rejectedToolCall, {}, {}, std::move(r)};
    }
    bool operator==(const Output&) const = default;
  };

  static constexpr size_t maxJSONFallbackBufferLength = 32768;     // characters
  static constexpr size_t maximumToolCallBufferByteCount = 65536;  // UTF-8 bytes

  ToolCallProcessor(ToolCallFormat format, std::optional<ToolSpecList> tools,
                    ToolCallPolicy policy = {});
  // With a recovery scanner chosen by the caller (none for no recovery).
  ToolCallProcessor(ToolCallFormat format, std::optional<ToolSpecList> tools, ToolCallPolicy policy,
                    std::unique_ptr<TextToolCallRecoveryScanner> recoveryScanner);
  ~ToolCallProcessor();
  ToolCallProcessor(const ToolCallProcessor&) = delete;
  ToolCallProcessor& operator=(const ToolCallProcessor&) = delete;

  // Unordered use: the response text this chunk releases; calls and rejections collect in
  // toolCalls() and rejectedToolCalls().
  std::optional<std::string> processChunk(const std::string& chunk);
  // Ordered use: this chunk's outputs in stream order.
  std::vector<Output> processChunkOutputs(const std::string& chunk);

  void processEOS() { processEOS(false); }
  std::optional<std::string> processEOS(bool returnBufferedText);
  // The last outputs, in order. Leaves the processor in its normal state with nothing held.
  std::vector<Output> processEOSOutputs();

  std::vector<ToolCall> drainToolCalls();
  std::vector<RejectedToolCall> drainRejectedToolCalls();
  std::vector<ToolCallRecoveryEvent> drainRecoveryEvents();

  ToolCallFormat format() const { return format_; }
  const std::vector<ToolCall>& toolCalls() const { return toolCalls_; }
  void setToolCalls(std::vector<ToolCall> calls) { toolCalls_ = std::move(calls); }
  const std::vector<RejectedToolCall>& rejectedToolCalls() const { return rejectedToolCalls_; }
  int rejectedToolCallCount() const { return rejectedToolCallCount_; }
  const std::vector<ToolCallRecoveryEvent>& recoveryEvents() const { return recoveryEvents_; }
  int recoveredToolCallCount() const { return recoveredToolCallCount_; }
  const std::optional<std::set<std::string>>& allowedToolNames() const { return allowedToolNames_; }
  bool hasRecoveryScanner() const { return recoveryScanner_ != nullptr; }

 private:
  enum class State {
    normal,
    potentialToolCall,
    collectingToolCall,
    collectingJSONToolCall,
    quarantiningOversizedToolCall
  };
  enum class TaggedStartMode { noStart, taggedStart, bareJSONStart };
  struct JSONToolIntent {
    RejectedToolCall::Reason reason;
    std::optional<std::string> toolName;
    std::optional<std::string> callID;
  };

  // Streaming.
  std::optional<std::string> processChunkStep(const std::string& chunk);
  std::optional<std::string> deferChunk(std::string text);
  std::string drainDeferredChunks();
  std::optional<std::string> processTaggedChunk(const std::string& chunk);
  TaggedStartMode taggedStartMode(const std::string& chunk, char startChar) const;
  std::optional<std::string> scanTaggedStart(const std::optional<std::string>& leading);
  bool holdsOpenEndMarker(std::string_view rest, bool closed) const;
  std::optional<std::string> continueTaggedStart(const std::optional<std::string>& leading);
  std::optional<std::string> collectTaggedCall(std::optional<std::string> released);
  // Reads the frame that ends at `end` of the buffer, then the text after it.
  std::optional<std::string> closeFrame(size_t end, bool atEndOfStream = false);
  // Feeds text to processTaggedChunk in slices, so that a long text holding many frames costs
  // its length: what follows a closed frame is read again only up to the slice's end.
  std::optional<std::string> feedTagged(std::string_view text);
  std::optional<std::string> processTrailingText(const std::string& trailing);
  std::optional<std::string> processCollectingJSONToolCall(
      const std::optional<std::string>& leading);
  std::optional<std::string> processInlineChunk(const std::string& input);
  std::optional<std::string> processInlineStep(std::string_view input);
  std::optional<std::string> startInlineCandidate(std::string_view chunk);
  std::optional<std::string> collectInlineCandidate();
  std::optional<std::string> skipInlineQuarantine(std::string_view chunk);
  std::optional<std::string> processRecoveryOutputs(
      const std::vector<TextToolCallRecoveryScanner::Output>& outputs);
  void recordResponse(const std::string& text);
  static std::optional<std::string> combine(const std::optional<std::string>& a,
                                            const std::optional<std::string>& b);

  // Acceptance and rejection.
  bool appendToolCall(const ToolCall& call, const std::string& rawText);
  std::vector<bool> appendToolCalls(const std::vector<ToolCall>& calls, const std::string& rawText);
  ToolCall normalizedToolCall(ToolCall call);
  std::optional<JSONToolIntent> inspectJSONToolIntent(const std::string& payload) const;
  RejectedToolCall::Reason classifyCompletePayload(const std::string& payload) const;
  bool rejectBareJSONPayloadIfNeeded(const std::string& object);
  // `intent` is what inspectJSONToolIntent found in the payload.
  bool rejectInlinePayloadIfNeeded(const std::string& payload, bool explicitMarker,
                                   const std::optional<JSONToolIntent>& intent);
  // Rejects the first limit + 1 bytes of the buffer as "resource_limit_exceeded" and skips the
  // rest of the call's frame; what follows the frame is read as usual.
  std::optional<std::string> rejectOversizedNativeBuffer();
  std::optional<std::string> skipQuarantined(const std::string& chunk);
  std::optional<RejectedToolCall::Reason> rejectionReasonForResidual(
      const std::string& buffer, State state, bool explicitInlineMarker) const;
  void collectRecoveryEvents(const std::vector<bool>& acceptedCandidates);
  void reject(RejectedToolCall::Reason reason, std::optional<std::string> toolName,
              std::optional<std::string> callID, const std::string& rawText,
              std::optional<std::string> detail = std::nullopt);

  // Protocol markers.
  std::string stripProtocolSpans(const std::string& text) const;
  static std::optional<std::string> protocolMarkerAttempt(const std::string& text,
                                                          const std::string& startTag);
  static bool partialMatch(const std::string& buffer, const std::string& tag);

  // End of stream.
  std::optional<std::string> processNativeEOS(bool returnBufferedText);
  std::optional<std::string> closeOpenFramesAtEndOfStream();
  // The dialect's own reading of what is held at the end of the stream, when it has one.
  std::optional<std::vector<Output>> processDialectEOSOutputs();
  void recordEOSResidualOutputs(const std::string& text);
  std::string visiblePart(const std::string& text) const;
  std::vector<Output> drainOrderedQueue();

  ToolCallValidationPolicy validationPolicy_;
  ToolCallFormat format_;
  std::unique_ptr<ToolCallParser> parser_;
  std::optional<ToolSpecList> tools_;
  std::optional<std::set<std::string>> allowedToolNames_;  // NFC
  bool supportsBareJSONFallback_;
  std::unique_ptr<TextToolCallRecoveryScanner> recoveryScanner_;
  JSONLeadingObjectScanner jsonObjectScanner_{'{'};
  std::optional<std::string> startTag_;
  std::optional<std::string> endTag_;
  // The markers kept out of response text, with their first character and the number of
  // leading characters that makes a near miss of each.
  struct ProtocolMarker {
    std::string marker, first;
    size_t threshold;
  };
  std::vector<ProtocolMarker> protocolMarkers_;

  State state_ = State::normal;
  std::optional<std::string> deferredChunk_;
  // A chunk's tail that may be the start of an inline call marker, held for the next chunk.
  std::string heldMarkerTail_;
  // While an over-long call is skipped: the last bytes seen, so that an end tag split across
  // chunks still ends the skip.
  std::string quarantineTail_;
  // While an over-long call without an end tag is skipped: the skip to its arguments' end.
  JSONLeadingObjectScanner::CallSkip quarantineSkip_;
  // Where the frame being collected ends, by its dialect's rules.
  std::unique_ptr<ToolCallFrameFinder> frameFinder_;
  // The bare-JSON candidate's object and code points, followed over the bytes seen so far.
  JSONLeadingObjectScanner::Tracker jsonObject_;
  size_t jsonTracked_ = 0;
  size_t jsonCodePoints_ = 0;
  std::string toolCallBuffer_;
  // While a long near miss is held: the bytes that may change its fate; empty otherwise.
  std::string heldUntil_;
  bool hasExplicitInlineMarker_ = false;
  // The inline dialect's candidate object: its braces are tracked once per byte, outside strings.
  JSONLeadingObjectScanner::Tracker inlineBraces_;
  size_t inlineScanned_ = 0;
  std::string inlinePrefix_;      // the text before the candidate's "{" (with any marker)
  std::string heldSeparator_;     // white space and ";" after an accepted call
  std::string pendingSeparator_;  // a held separator, shown only if the next object is no call
  bool afterInlineCall_ = false;
  std::optional<std::string> inlineRest_;  // text after a closed candidate, read next
  size_t inlineUnread_ = 0;                // or: how much of the step's input is left to read
  std::set<std::string> emittedToolCallIDs_;
  std::vector<Output> orderedOutputQueue_;
  bool orderedOutputEnabled_ = false;
  std::vector<ToolCall> toolCalls_;
  std::vector<RejectedToolCall> rejectedToolCalls_;
  int rejectedToolCallCount_ = 0;
  std::vector<ToolCallRecoveryEvent> recoveryEvents_;
  int recoveredToolCallCount_ = 0;
};

}  // namespace corlith

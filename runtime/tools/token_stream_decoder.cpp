/*
 * Turns sampled token ids into generation events and chooses the decoder that does so. In the
 * standard decoder a token passes through the detokenizer, the stop-string filter and the
 * tool-call processor, and the outputs reach the caller's emit callback in that order. These three
 * members persist between pushes, so an instance serves one generation: push for each token, then
 * finish once. A refused event ends the current push or finish with false.
 */
#include "runtime/tools/token_stream_decoder.h"

#include "runtime/tools/parsers/harmony_stream_adapter.h"
#include "runtime/tools/parsers/velmora_stream_adapter.h"
#include "runtime/tools/tool_call_processor.h"

namespace corlith {

namespace {
TokenStreamEvent eventFor(const ToolCallProcessor::Output& o) {
  switch (o.kind) {
    case ToolCallProcessor::Output::Kind::response:
      return TokenStreamEvent::response(o.text);
    case ToolCallProcessor::Output::Kind::toolCall:
      // The dereference is unchecked, so the processor has to fill toolCall for this kind and
      // rejection for rejectedToolCall.
      return TokenStreamEvent::call(*o.toolCall);
    case ToolCallProcessor::Output::Kind::rejectedToolCall:
      return TokenStreamEvent::rejected(*o.rejection);
  }
  return TokenStreamEvent::response(o.text);
}

// Stops at the first refused event; the rest are discarded.
bool emitAll(const std::vector<ToolCallProcessor::Output>& outputs, const TokenStreamEmit& emit) {
  for (const auto& o : outputs)
    if (!emit(eventFor(o))) return false;
  return true;
}
}  // namespace

StandardTokenStreamDecoder::StandardTokenStreamDecoder(
    std::unique_ptr<StreamingDetokenizer> detokenizer,
    std::shared_ptr<ToolCallProcessor> toolCallProcessor, StopStringFilter stopStringFilter)
    : detokenizer_(std::move(detokenizer)),
      toolCallProcessor_(std::move(toolCallProcessor)),
      stopStringFilter_(std::move(stopStringFilter)) {}

int StandardTokenStreamDecoder::rejectedToolCallCount() const {
  return toolCallProcessor_->rejectedToolCallCount();
}
int StandardTokenStreamDecoder::recoveredToolCallCount() const {
  return toolCallProcessor_->recoveredToolCallCount();
}

bool StandardTokenStreamDecoder::push(int token, const TokenStreamEmit& emit) {
  detokenizer_->append(token);
  std::optional<std::string> text = detokenizer_->next();
  // A token need not yield text at once; generation then simply goes on.
  if (!text) return true;
  StopStringFilter::Result filtered = stopStringFilter_.process(*text);
  // One chunk can carry both text and a stop, so the text goes out first and a refusal here skips
  // the stop event.
  if (filtered.text) {
    if (!emitAll(toolCallProcessor_->processChunkOutputs(*filtered.text), emit)) return false;
  }
  if (filtered.stopped) {
    // The result of emit is not needed, since push returns false either way.
    emit(TokenStreamEvent::stop());
    return false;
  }
  return true;
}

bool StandardTokenStreamDecoder::finish(const TokenStreamEmit& emit) {
  // Text held by the filter must reach the processor before end-of-output handling, because it may
  // still belong to a tool call.
  if (std::optional<std::string> held = stopStringFilter_.finish()) {
    if (!emitAll(toolCallProcessor_->processChunkOutputs(*held), emit)) return false;
  }
  return emitAll(toolCallProcessor_->processEOSOutputs(), emit);
}

std::unique_ptr<TokenStreamDecoder> makeProtocolTokenStreamDecoder(
    ToolCallFormat format, std::shared_ptr<const Tokenizer> tokenizer,
    const std::optional<ToolSpecList>& tools, const std::set<std::string>& stopStrings,
    ToolCallPolicy toolCallPolicy) {
  switch (format) {
    case ToolCallFormat::tamrel:
      return VelmoraStreamAdapter::make(std::move(tokenizer), tools, stopStrings, toolCallPolicy);
    case ToolCallFormat::gptOSS:
      return HarmonyStreamAdapter::make(std::move(tokenizer), tools, stopStrings, toolCallPolicy);
    // A null result makes makeTokenStreamDecoder fall back to the standard decoder.
    default:
      return nullptr;
  }
}

std::unique_ptr<TokenStreamDecoder> makeTokenStreamDecoder(
    ToolCallFormat format, std::shared_ptr<const Tokenizer> tokenizer,
    const StreamingDetokenizerFactory& makeDetokenizer, const std::optional<ToolSpecList>& tools,
    const std::set<std::string>& stopStrings, ToolCallPolicy toolCallPolicy) {
  if (auto protocol =
          makeProtocolTokenStreamDecoder(format, tokenizer, tools, stopStrings, toolCallPolicy))
    return protocol;
  // makeDetokenizer runs only on this path, after the protocol decoder has been ruled out.
  return std::make_unique<StandardTokenStreamDecoder>(
      makeDetokenizer(), std::make_shared<ToolCallProcessor>(format, tools, toolCallPolicy),
      StopStringFilter(stopStrings));
}

}  // namespace corlith

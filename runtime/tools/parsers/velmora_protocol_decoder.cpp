/*
 * Builds stream events from the steps of a frame parser: reasoning and answer payload tokens
 * become text through two separate detokenizers, a closed tool frame becomes a tool call or a
 * refusal, and error steps become protocol errors. The caller pushes tokens into the parser that
 * the decoder exposes and hands the resulting steps to route in order, since the detokenizers and
 * the reasoning flag carry state from one step to the next. Tool payload yields nothing until its
 * frame closes, when closedToolFrame works on the whole text at once.
 */
#include "runtime/tools/parsers/velmora_protocol_decoder.h"

#include "runtime/tools/parsers/token_protocol_support.h"
#include "runtime/tools/tool_argument_normalization.h"
#include "runtime/tools/tool_schema_validator.h"

namespace corlith {

std::optional<VelmoraProtocolDecoder> VelmoraProtocolDecoder::make(
    std::shared_ptr<const Tokenizer> tokenizer, std::optional<ToolSpecList> tools,
    ToolCallPolicy toolCallPolicy) {
  // The tokenizer pointer is copied here because it is still moved into the decoder below.
  std::optional<VelmoraFrameParser> parser = VelmoraFrameParser::make(tokenizer);
  if (!parser) return std::nullopt;
  return VelmoraProtocolDecoder(std::move(*parser), std::move(tokenizer), std::move(tools),
                                toolCallPolicy.validation);
}

// The tokenizer is copied, not moved, into its member, since both detokenizers are initialised
// from the same parameter afterwards.
VelmoraProtocolDecoder::VelmoraProtocolDecoder(VelmoraFrameParser parser,
                                               std::shared_ptr<const Tokenizer> tokenizer,
                                               std::optional<ToolSpecList> tools,
                                               ToolCallValidationPolicy validationPolicy)
    : parser_(std::move(parser)),
      tokenizer_(tokenizer),
      tools_(std::move(tools)),
      validationPolicy_(validationPolicy),
      reasoningDetokenizer_(tokenizer),
      responseDetokenizer_(tokenizer) {}

namespace {
// None when the detokenizer has no text to give or gives an empty string, so route sends no empty
// events; the token has been appended either way.
std::optional<std::string> nextText(NaiveStreamingDetokenizer& detokenizer, int token) {
  detokenizer.append(token);
  std::optional<std::string> text = detokenizer.next();
  if (!text || text->empty()) return std::nullopt;
  return text;
}
}  // namespace

std::optional<TokenStreamEvent> VelmoraProtocolDecoder::route(const VelmoraParseStep& step) {
  using Kind = VelmoraRecipient::Kind;
  const VelmoraRecipient& recipient = step.header.recipient;
  switch (step.kind) {
    case VelmoraParseStep::Kind::opened:
      isInsideReasoning_ = recipient.kind == Kind::reasoning;
      return std::nullopt;
    case VelmoraParseStep::Kind::payload:
      // Set again from the payload step itself, so the flag does not depend on an opened step
      // having been routed before.
      isInsideReasoning_ = recipient.kind == Kind::reasoning;
      if (recipient.kind == Kind::reasoning) {
        if (auto text = nextText(reasoningDetokenizer_, step.token))
          return TokenStreamEvent::reasoning(*text);
      } else if (recipient.kind == Kind::user) {
        if (auto text = nextText(responseDetokenizer_, step.token))
          return TokenStreamEvent::response(*text);
      }
      // Payload for a tool or an unknown recipient ends here without an event; its outcome is
      // reported once, by the closed step.
      return std::nullopt;
    case VelmoraParseStep::Kind::closed:
      isInsideReasoning_ = false;
      switch (recipient.kind) {
        case Kind::reasoning:
          // A fresh detokenizer keeps this frame's tokens out of the text of the next reasoning
          // frame.
          reasoningDetokenizer_ = NaiveStreamingDetokenizer(tokenizer_);
          return std::nullopt;
        case Kind::user:
          responseDetokenizer_ = NaiveStreamingDetokenizer(tokenizer_);
          return std::nullopt;
        case Kind::unknown:
          return TokenStreamEvent::protocolError("Rejected Velmora frame with an empty recipient");
        case Kind::tool:
          return closedToolFrame(recipient.name, step.tokens);
      }
      return std::nullopt;
    case VelmoraParseStep::Kind::error:
      isInsideReasoning_ = false;
      return TokenStreamEvent::protocolError(step.message);
    case VelmoraParseStep::Kind::consumed:
      isInsideReasoning_ = false;
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<TokenStreamEvent> VelmoraProtocolDecoder::closedToolFrame(
    const std::string& name, const std::vector<int>& tokens) const {
  std::string text = tokenizer_->decode(tokens, false);
  std::optional<ToolCall> call = toolParser_.parse(text, tools_);
  // The payload must name the same function as the frame header: a frame to "search" whose payload
  // calls "fetch" is a protocol error, not a call.
  if (!call || call->function.name != name)
    return TokenStreamEvent::protocolError("Rejected Velmora tool frame for recipient " + name);
  // Normalizing comes before validation, so the arguments that are checked are the very ones the
  // call event carries.
  ToolCall normalized = ToolArgumentNormalization::normalize(*call, tools_);
  if (validationPolicy_ == ToolCallValidationPolicy::strict) {
    auto result = ToolSchemaValidator::validate(normalized.function.arguments, name, tools_);
    if (result.kind == ToolSchemaValidator::Result::Kind::invalid)
      return TokenStreamEvent::rejected(
          RejectedToolCall(RejectedToolCall::Reason::invalidArguments, ToolCallFormat::tamrel, name,
                           std::nullopt, text, ToolSchemaValidator::describe(result.violations, 3),
                           RejectedToolCall::defaultPreviewByteLimit));
  }
  // Only the function part is taken over; the id is newly made for each call.
  return TokenStreamEvent::call(ToolCall(normalized.function, tokenprotocol::makeToolCallID()));
}

}  // namespace corlith

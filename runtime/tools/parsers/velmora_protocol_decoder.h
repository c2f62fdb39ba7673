// Turns Velmora frames into stream events: "to=self" frames as reasoning, user frames as the
// answer, tool frames as tamrel tool calls (any number per generation), violations as
// protocol errors.
#pragma once

#include <memory>
#include <optional>

#include "runtime/loading/naive_streaming_detokenizer.h"
#include "runtime/tools/parsers/tamrel_tool_call_parser.h"
#include "runtime/tools/parsers/velmora_frame_parser.h"
#include "runtime/tools/token_stream_decoder.h"
#include "runtime/tools/tool_call_policy.h"

namespace corlith {

// Holds the state of a single generation. No member resets the parser or the flag, so the next
// generation needs a new decoder.
class VelmoraProtocolDecoder {
 public:
  // None when the frame parser cannot be made, that is when a control token is unknown or two
  // share an id.
  static std::optional<VelmoraProtocolDecoder> make(std::shared_ptr<const Tokenizer> tokenizer,
                                                    std::optional<ToolSpecList> tools,
                                                    ToolCallPolicy toolCallPolicy = {});

  // Non-const because callers push tokens and finish the parser through it; the steps they get
  // back must then go to route.
  VelmoraFrameParser& parser() { return parser_; }
  // Follows the last routed step: reasoning frames set it, and closed, error and consumed steps
  // clear it.
  bool isInsideReasoning() const { return isInsideReasoning_; }
  std::optional<TokenStreamEvent> route(const VelmoraParseStep& step);

 private:
  VelmoraProtocolDecoder(VelmoraFrameParser parser, std::shared_ptr<const Tokenizer> tokenizer,
                         std::optional<ToolSpecList> tools,
                         ToolCallValidationPolicy validationPolicy);
  std::optional<TokenStreamEvent> closedToolFrame(const std::string& name,
                                                  const std::vector<int>& tokens) const;

  VelmoraFrameParser parser_;
  // Kept after construction to decode tool payloads and to build a fresh detokenizer when a text
  // frame closes.
  std::shared_ptr<const Tokenizer> tokenizer_;
  TAMRELToolCallParser toolParser_;
  std::optional<ToolSpecList> tools_;
  ToolCallValidationPolicy validationPolicy_;
  NaiveStreamingDetokenizer reasoningDetokenizer_;
  NaiveStreamingDetokenizer responseDetokenizer_;
  bool isInsideReasoning_ = false;
};

}  // namespace corlith

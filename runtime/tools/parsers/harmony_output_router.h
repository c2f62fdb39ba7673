// Gives the Harmony frames their meaning: reasoning text from "analysis", answer text from
// "final" (and unaddressed "commentary"), and at most one validated tool call per generation
// from a "commentary" frame addressed to "functions.<name>".
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/loading/naive_streaming_detokenizer.h"
#include "runtime/tools/parsers/harmony_frame_parser.h"
#include "runtime/tools/rejected_tool_call.h"
#include "runtime/tools/tool_call.h"
#include "runtime/tools/tool_call_policy.h"

namespace corlith {

class HarmonyOutputRouter {
 public:
  struct Event {
    enum class Kind { reasoning, response, toolCall, rejectedToolCall };
    Kind kind = Kind::response;
    std::string text;
    std::optional<ToolCall> toolCall;
    std::optional<RejectedToolCall> rejection;
    bool operator==(const Event&) const = default;
  };

  HarmonyOutputRouter(std::shared_ptr<const Tokenizer> tokenizer, std::optional<ToolSpecList> tools,
                      ToolCallPolicy toolCallPolicy = {});
  HarmonyOutputRouter(std::shared_ptr<const Tokenizer> tokenizer,
                      std::optional<std::set<std::string>> allowedToolNames);

  // The declared names ("function"."name", else a top-level "name"); none when nothing yields one.
  static std::optional<std::set<std::string>> allowedToolNames(
      const std::optional<ToolSpecList>& tools);

  std::vector<Event> route(const HarmonyParseStep& step);
  std::vector<Event> finish() { return {}; }

  bool hasEmittedToolCall() const { return hasEmittedToolCall_; }
  const std::optional<std::set<std::string>>& allowedToolNames() const { return allowedToolNames_; }

 private:
  std::optional<Event> closedToolFrame(const HarmonyFrame& frame);
  Event reject(RejectedToolCall::Reason reason, std::optional<std::string> name,
               const std::string& payload, const std::string& detail) const;

  std::optional<std::set<std::string>> allowedToolNames_;
  std::optional<ToolSpecList> tools_;
  ToolCallValidationPolicy validationPolicy_ = ToolCallValidationPolicy::permissive;
  bool hasEmittedToolCall_ = false;
  std::shared_ptr<const Tokenizer> tokenizer_;
  NaiveStreamingDetokenizer reasoningDetokenizer_;
  NaiveStreamingDetokenizer responseDetokenizer_;
};

}  // namespace corlith

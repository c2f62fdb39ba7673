// Drives a recovery scanner the way the processor does and shows its outputs compactly.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "runtime/tools/text_tool_call_recovery_scanner.h"

namespace corlith::testing {

using Scanner = TextToolCallRecoveryScanner;
using ScannerOutput = TextToolCallRecoveryScanner::Output;

inline ToolSpecList weatherTools() {
  return {parseJSON(
              R"({"type":"function","function":{"name":"get_weather","parameters":{"type":"object",
      "properties":{"city":{"type":"string"},"days":{"type":"integer"}},"required":["city"]}}})")
              .asObject(),
          parseJSON(R"({"type":"function","function":{"name":"search","parameters":{"type":"object",
      "properties":{"q":{"type":"string"}}}}})")
              .asObject()};
}

inline std::unique_ptr<Scanner> makeScanner(ToolCallFormat format, ToolCallRecoveryPolicy policy,
                                            size_t limit = 65536) {
  return Scanner::make(format, policy, weatherTools(),
                       std::set<std::string>{"get_weather", "search"}, limit);
}

// Every chunk through the pass-through test and, when it declines, process; then finish.
// A chunk taken as it is counts as a text output.
inline std::vector<ScannerOutput> drive(Scanner& s, const std::vector<std::string>& chunks) {
  std::vector<ScannerOutput> all;
  for (const auto& c : chunks) {
    if (s.consumeIfPassThrough(c)) {
      if (!c.empty()) all.push_back(ScannerOutput{ScannerOutput::Kind::text, c, {}, {}, {}});
      continue;
    }
    for (auto& o : s.process(c)) all.push_back(std::move(o));
  }
  for (auto& o : s.finish()) all.push_back(std::move(o));
  return all;
}

inline std::string show(const ScannerOutput& o) {
  switch (o.kind) {
    case ScannerOutput::Kind::text:
      return "text:" + o.text;
    case ScannerOutput::Kind::protectedText:
      return "protected:" + o.text;
    case ScannerOutput::Kind::toolCall:
      return "call:" + writeJSON(o.call->toJSON(), {.sortKeys = true}) + " from " + o.text;
    case ScannerOutput::Kind::rejected:
      return "rejected:" + std::string(RejectedToolCall::rawValue(o.reason)) + ":" +
             o.toolName.value_or("-") + ":" + o.text;
  }
  return "";
}

inline std::vector<std::string> shown(const std::vector<ScannerOutput>& outputs) {
  std::vector<std::string> out;
  for (const auto& o : outputs) out.push_back(show(o));
  return out;
}

// Adjacent text outputs of one kind joined: how the text was cut carries no meaning.
inline std::vector<std::string> merged(const std::vector<ScannerOutput>& outputs) {
  std::vector<ScannerOutput> joined;
  for (const auto& o : outputs) {
    bool textual =
        o.kind == ScannerOutput::Kind::text || o.kind == ScannerOutput::Kind::protectedText;
    if (textual && !joined.empty() && joined.back().kind == o.kind)
      joined.back().text += o.text;
    else
      joined.push_back(o);
  }
  return shown(joined);
}

}  // namespace corlith::testing

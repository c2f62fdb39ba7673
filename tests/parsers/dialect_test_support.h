// Shared helpers of the dialect tests: tool lists and a compact form of calls.
#pragma once

#include <string>
#include <vector>

#include "platform/json/json.h"
#include "runtime/tools/tool_call.h"
#include "runtime/tools/tool_call_format.h"
#include "runtime/tools/tool_call_parser.h"

namespace corlith::testing {

// name{sorted compact arguments}, with "#id" appended when the call carries one.
inline std::string describe(const ToolCall& call) {
  JSONWriteOptions o;
  o.sortKeys = true;
  std::string s = call.function.name + writeJSON(JSONValue(call.function.arguments), o);
  if (call.id) s += "#" + *call.id;
  return s;
}

inline std::vector<std::string> describe(const std::vector<ToolCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(describe(c));
  return out;
}

inline std::string describe(const std::optional<ToolCall>& call) {
  return call ? describe(*call) : "none";
}

inline ToolSpecList toolsFrom(const char* json) {
  ToolSpecList list;
  const JSONValue specs = parseJSON(json);
  for (const auto& node : specs.asArray()) list.push_back(node.asObject());
  return list;
}

// get_weather(city: string (required), days: integer, flag: boolean, data: object) and get_time().
inline ToolSpecList weatherTools() {
  return toolsFrom(R"([
    {"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object",
      "properties": {"city": {"type": "string"}, "days": {"type": "integer"}, "flag": {"type": "boolean"},
                     "data": {"type": "object"}},
      "required": ["city"]}}},
    {"type": "function", "function": {"name": "get_time", "parameters": {"type": "object", "properties": {}}}}
  ])");
}

}  // namespace corlith::testing

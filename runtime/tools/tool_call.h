// A model's tool call: the one representation the parsers build, the processor emits and the
// bridge reports.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json/json_value.h"

namespace corlith {

// A tool definition in the function-tool layout ({"type": "function", "function": {...}});
// a tool list is a list of them.
using ToolSpecList = std::vector<JSONObject>;

struct ToolCall {
  struct Function {
    std::string name;
    JSONObject arguments;  // compared as a map; member order carries no meaning

    Function() = default;
    Function(std::string name, JSONObject arguments)
        : name(std::move(name)), arguments(std::move(arguments)) {}

    // The arguments as the loosely typed dictionary chat templates take (kinds unchanged).
    const JSONObject& argumentsObject() const { return arguments; }

    // {"name": ..., "arguments": {...}}; "arguments" must be an object (a string holding an
    // object is refused). Throws JSONError::dataCorrupted on a wrong shape.
    JSONValue toJSON() const;
    static Function fromJSON(const JSONValue& value);

    bool operator==(const Function& other) const;
    size_t hash() const;
  };

  Function function;
  std::optional<std::string> id;

  ToolCall() = default;
  ToolCall(Function function, std::optional<std::string> id = std::nullopt)
      : function(std::move(function)), id(std::move(id)) {}

  // {"function": {...}} plus "id" only when present. Decoding takes a missing or null "id"
  // as none; any other non-string id throws JSONError::dataCorrupted.
  JSONValue toJSON() const;
  static ToolCall fromJSON(const JSONValue& value);

  bool operator==(const ToolCall& other) const;
  size_t hash() const;
};

struct ToolCallHash {
  size_t operator()(const ToolCall& c) const { return c.hash(); }
};

}  // namespace corlith

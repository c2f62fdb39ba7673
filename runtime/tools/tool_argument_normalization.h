// Coerces a call's arguments towards the types its tool's parameter schema declares.
#pragma once

#include <optional>

#include "runtime/tools/tool_call.h"

namespace corlith {

struct ToolArgumentNormalization {
  // The call with its arguments coerced; unchanged when the tool or its schema is unknown.
  static ToolCall normalize(const ToolCall& call, const std::optional<ToolSpecList>& tools);
  // One value against its schema fragment (null or a non-object: no schema). Only strings
  // are read, and only when the schema leaves one non-null target kind; depth 0 is a
  // top-level argument.
  static JSONValue normalize(const JSONValue& value, const JSONValue* schema, int depth);
};

}  // namespace corlith

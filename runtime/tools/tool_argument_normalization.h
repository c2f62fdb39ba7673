// Coerces a call's arguments towards the types its tool's parameter schema declares.
#pragma once

#include <optional>

#include "runtime/tools/tool_call.h"

namespace corlith {

struct ToolArgumentNormalization {
  // The call with its arguments coerced; unchanged when the tool or its schema is unknown.
  static ToolCall normalize(const ToolCall& call, const std::optional<ToolSpecList>& tools);
};

}  // namespace corlith

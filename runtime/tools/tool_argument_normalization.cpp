#include "runtime/tools/tool_argument_normalization.h"

namespace corlith {

// Coercion rules are not in place yet: arguments pass through as the model wrote them.
ToolCall ToolArgumentNormalization::normalize(const ToolCall& call, const std::optional<ToolSpecList>&) {
  return call;
}

}  // namespace corlith

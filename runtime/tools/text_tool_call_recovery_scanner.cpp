#include "runtime/tools/text_tool_call_recovery_scanner.h"

namespace corlith {

// No recovery dialects are recognised yet: processors run with their own format alone.
std::unique_ptr<TextToolCallRecoveryScanner> TextToolCallRecoveryScanner::make(
    ToolCallFormat, ToolCallRecoveryPolicy, const std::optional<ToolSpecList>&,
    const std::optional<std::set<std::string>>&, size_t) {
  return nullptr;
}

}  // namespace corlith

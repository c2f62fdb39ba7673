/*
 * Converts the recovery and validation enums to wire strings and back. Each decoder tries the
 * values of its enum against the matching rawValue overload, so both directions share one
 * spelling, and an unknown string gives none instead of an exception.
 */
#include "runtime/tools/tool_call_policy.h"

namespace corlith {

std::string_view rawValue(ToolCallRecoveryPolicy p) {
  switch (p) {
    case ToolCallRecoveryPolicy::disabled:
      return "disabled";
    case ToolCallRecoveryPolicy::conservative:
      return "conservative";
    case ToolCallRecoveryPolicy::permissive:
      return "permissive";
  }
  // A value outside the enumerators gets the same word as ToolCallPolicy's default.
  return "conservative";
}

std::string_view rawValue(ToolCallValidationPolicy p) {
  // Everything but strict reads as "permissive", so a further enumerator would need a branch of
  // its own to be decoded again.
  return p == ToolCallValidationPolicy::strict ? "strict" : "permissive";
}

std::optional<ToolCallRecoveryPolicy> toolCallRecoveryPolicyFromRawValue(std::string_view raw) {
  for (auto p : kAllToolCallRecoveryPolicies)
    if (rawValue(p) == raw) return p;
  return std::nullopt;
}

// "permissive" is also a recovery policy's word, so the caller must pick the decoder that fits the
// field.
std::optional<ToolCallValidationPolicy> toolCallValidationPolicyFromRawValue(std::string_view raw) {
  for (auto p : kAllToolCallValidationPolicies)
    if (rawValue(p) == raw) return p;
  return std::nullopt;
}

std::string_view rawValue(ToolCallRecoveryEvent::Dialect d) {
  using D = ToolCallRecoveryEvent::Dialect;
  switch (d) {
    case D::toolCallFrame:
      return "tool_call_frame";
    case D::gemma4:
      return "gemma4";
    case D::qwenFunction:
      return "qwen_function";
    case D::mistral:
      return "mistral";
    case D::declaredArgs:
      return "declared_args";
  }
  return "tool_call_frame";
}

std::string_view rawValue(ToolCallRecoveryEvent::Repair r) {
  return r == ToolCallRecoveryEvent::Repair::alternateDialect ? "alternate_dialect"
                                                              : "missing_outer_close";
}

std::optional<ToolCallRecoveryEvent::Dialect> recoveryDialectFromRawValue(std::string_view raw) {
  using D = ToolCallRecoveryEvent::Dialect;
  // The values are listed by hand here. A dialect added to the switch but not to this list would
  // encode but not decode.
  for (D d : {D::toolCallFrame, D::gemma4, D::qwenFunction, D::mistral, D::declaredArgs})
    if (rawValue(d) == raw) return d;
  return std::nullopt;
}

std::optional<ToolCallRecoveryEvent::Repair> recoveryRepairFromRawValue(std::string_view raw) {
  using R = ToolCallRecoveryEvent::Repair;
  for (R r : {R::alternateDialect, R::missingOuterClose})
    if (rawValue(r) == raw) return r;
  return std::nullopt;
}

}  // namespace corlith

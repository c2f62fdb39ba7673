// How strictly a generation's tool calls are treated, and the record of a call rescued from
// text that was not in the model's own dialect.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/tools/tool_call_format.h"

namespace corlith {

// The processor hands this value to the recovery scanner's factory when it is constructed.
enum class ToolCallRecoveryPolicy { disabled, conservative, permissive };
// With strict, the processor checks a call's normalized arguments against the tool's schema and
// rejects the call on a violation; permissive skips that check. Names missing from a supplied tool
// list are rejected under either.
enum class ToolCallValidationPolicy { strict, permissive };

// The decoder tries only the values listed here, so a new policy needs an entry and a larger
// count.
inline constexpr std::array<ToolCallRecoveryPolicy, 3> kAllToolCallRecoveryPolicies = {
    ToolCallRecoveryPolicy::disabled, ToolCallRecoveryPolicy::conservative,
    ToolCallRecoveryPolicy::permissive};
inline constexpr std::array<ToolCallValidationPolicy, 2> kAllToolCallValidationPolicies = {
    ToolCallValidationPolicy::strict, ToolCallValidationPolicy::permissive};

std::string_view rawValue(ToolCallRecoveryPolicy p);
std::string_view rawValue(ToolCallValidationPolicy p);
std::optional<ToolCallRecoveryPolicy> toolCallRecoveryPolicyFromRawValue(std::string_view raw);
std::optional<ToolCallValidationPolicy> toolCallValidationPolicyFromRawValue(std::string_view raw);

// The default everywhere: recover other dialects' explicit markers, validate nothing.
struct ToolCallPolicy {
  ToolCallRecoveryPolicy recovery = ToolCallRecoveryPolicy::conservative;
  ToolCallValidationPolicy validation = ToolCallValidationPolicy::permissive;
  bool operator==(const ToolCallPolicy&) const = default;
};

// The processor pairs these records by position with the rescued calls and keeps one only when its
// call was accepted; a rescued call to an undeclared tool therefore leaves no record.
struct ToolCallRecoveryEvent {
  enum class Dialect { toolCallFrame, gemma4, qwenFunction, mistral, declaredArgs };
  enum class Repair { alternateDialect, missingOuterClose };

  std::string toolName;
  std::optional<std::string> callID;
  // The dialect the model was set to use, as against the one the call was found in.
  ToolCallFormat selectedFormat = ToolCallFormat::json;
  Dialect dialect = Dialect::toolCallFrame;
  Repair repair = Repair::alternateDialect;
  bool wasIncompleteAtEOS = false;

  // Compares every field, including any added later.
  bool operator==(const ToolCallRecoveryEvent&) const = default;
};

std::string_view rawValue(ToolCallRecoveryEvent::Dialect d);
std::string_view rawValue(ToolCallRecoveryEvent::Repair r);
std::optional<ToolCallRecoveryEvent::Dialect> recoveryDialectFromRawValue(std::string_view raw);
std::optional<ToolCallRecoveryEvent::Repair> recoveryRepairFromRawValue(std::string_view raw);

}  // namespace corlith

// Whether a main model, a draft model and an allowance fit under a byte limit, and what a
// speculative generation does when they do not.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/error/error.h"

namespace corlith {

class LanguageModel;

enum class SpeculativeDecodingMemoryAction { allow, fallbackToDefault, fail };

struct SpeculativeDecodingMemoryEvaluation {
  int64_t mainModelBytes = 0;
  int64_t draftModelBytes = 0;
  int64_t additionalBytes = 0;
  std::optional<int64_t> limitBytes;
  SpeculativeDecodingMemoryAction action = SpeculativeDecodingMemoryAction::fallbackToDefault;

  int64_t estimatedBytes() const { return mainModelBytes + draftModelBytes + additionalBytes; }
  bool isWithinBudget() const { return !limitBytes || *limitBytes >= estimatedBytes(); }
  bool shouldUseSpeculativeDecoding() const {
    return isWithinBudget() || action == SpeculativeDecodingMemoryAction::allow;
  }
  bool operator==(const SpeculativeDecodingMemoryEvaluation&) const = default;
};

struct SpeculativeDecodingMemoryPolicy {
  std::optional<int64_t> limitBytes;
  int64_t additionalBytes = 0;
  SpeculativeDecodingMemoryAction action = SpeculativeDecodingMemoryAction::fallbackToDefault;

  // A negative allowance becomes 0; the limit is kept as given.
  SpeculativeDecodingMemoryPolicy(
      std::optional<int64_t> limitBytes = std::nullopt, int64_t additionalBytes = 0,
      SpeculativeDecodingMemoryAction action = SpeculativeDecodingMemoryAction::fallbackToDefault)
      : limitBytes(limitBytes),
        additionalBytes(additionalBytes < 0 ? 0 : additionalBytes),
        action(action) {}

  // Every parameter array of the model's tree, quantized ones with their scales and biases.
  static int64_t modelWeightBytes(const LanguageModel& model);
  // The device's recommended working set as the limit (none when it reports 0), falling back.
  static SpeculativeDecodingMemoryPolicy recommendedWorkingSet();

  SpeculativeDecodingMemoryEvaluation evaluate(int64_t mainModelBytes,
                                               int64_t draftModelBytes) const;
  SpeculativeDecodingMemoryEvaluation evaluate(const LanguageModel& mainModel,
                                               const LanguageModel& draftModel) const;

  bool operator==(const SpeculativeDecodingMemoryPolicy&) const = default;
};

// Thrown by a caller whose policy says fail; described from its evaluation.
class SpeculativeDecodingMemoryError : public Error {
 public:
  explicit SpeculativeDecodingMemoryError(SpeculativeDecodingMemoryEvaluation evaluation);
  const SpeculativeDecodingMemoryEvaluation& evaluation() const { return evaluation_; }

 private:
  SpeculativeDecodingMemoryEvaluation evaluation_;
};

}  // namespace corlith

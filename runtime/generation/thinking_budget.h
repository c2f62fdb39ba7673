// A cap on the tokens a reasoning model spends inside its reasoning block. When the budget is
// spent, the processor forces the transition text, the end delimiter and a separator into the
// output one token at a time, then leaves the model to answer. Whenever the sampled token is
// not the one it needs, it stands down for the rest of the generation and reports why.
//
//   auto components = applyingThinkingBudget({}, ThinkingBudgetConfiguration(256, 64),
//                                            QwenReasoningProtocol::qwen3(), tokenizer);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/generation/logit_processor.h"
#include "runtime/loading/naive_streaming_detokenizer.h"
#include "runtime/loading/reasoning_config.h"

namespace corlith {

class ThinkingBudgetError : public Error {
 public:
  static ThinkingBudgetError invalidMaximumTokenCount(int64_t n);
  static ThinkingBudgetError invalidMinimumAnswerTokenCount(int64_t n);
  static ThinkingBudgetError unencodableBoundary(const std::string& text);
  static ThinkingBudgetError unencodableTransition(const std::string& text);
  static ThinkingBudgetError invalidTokenID(int64_t id);
  static ThinkingBudgetError insufficientGenerationTokenLimit(int64_t required, int64_t actual);
  static ThinkingBudgetError unsupportedReasoningProtocol();
  static ThinkingBudgetError generationTokenRequirementOverflow();
  bool operator==(const ThinkingBudgetError& o) const {
    return caseName() == o.caseName() && payload() == o.payload();
  }

 private:
  using Error::Error;
};

struct ThinkingBudgetConfiguration {
  int64_t maximumTokenCount;            // reasoning tokens allowed; 0: no reasoning at all
  int64_t minimumAnswerTokenCount = 0;  // only checked against the generation's limit
  std::optional<ReasoningBudgetTransition> transitionOverride;

  // Throws invalidMaximumTokenCount, then invalidMinimumAnswerTokenCount, for negative counts.
  explicit ThinkingBudgetConfiguration(
      int64_t maximumTokenCount, int64_t minimumAnswerTokenCount = 0,
      std::optional<ReasoningBudgetTransition> transitionOverride = std::nullopt);
  bool operator==(const ThinkingBudgetConfiguration&) const = default;
};

// The configuration in one tokenizer's ids.
struct ThinkingBudgetPlan {
  ThinkingBudgetConfiguration configuration;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::vector<int> startTokenIDs;
  std::vector<std::vector<int>>
      endTokenSequences;  // end delimiter, then implicit ones; no duplicates
  std::vector<int> forcedTransitionTokenIDs;
  // Within this many tokens of the budget's end every token is tracked at once.
  int64_t exactTrackingWindow = 0;

  // Throws ThinkingBudgetError.
  ThinkingBudgetPlan(ThinkingBudgetConfiguration configuration, const ReasoningConfig& reasoning,
                     std::shared_ptr<const Tokenizer> tokenizer);
};

// Recognises the start and end sequences in a token stream.
struct ReasoningBoundaryTracker {
  struct Observation {
    bool enteredReasoning = false;
    bool exitedReasoning = false;
    int64_t resolvedTokenCount = 0;  // tokens that just became certain reasoning tokens
  };
  std::vector<int> start;
  std::vector<std::vector<int>> ends;
  std::vector<int> pending;
  bool isInsideReasoning = false;

  Observation observe(int token);
  void reset(const std::vector<int>& tokens);
  // The tokens that may come next when an end sequence in progress must complete within the
  // remaining budget (ascending), or nullopt.
  std::optional<std::vector<int>> requiredEndContinuation(int64_t remainingReasoningTokens) const;
};

struct ThinkingBudgetDiagnostic {
  enum class Kind { enforcementDisabled, unicodeBoundaryCompletionFailed };
  Kind kind;
  std::vector<int> expectedTokenIDs;  // enforcementDisabled
  int sampledTokenID = 0;             // enforcementDisabled
  int64_t sampledTokenCount = 0;      // unicodeBoundaryCompletionFailed

  static ThinkingBudgetDiagnostic enforcementDisabled(std::vector<int> expected, int sampled) {
    return {Kind::enforcementDisabled, std::move(expected), sampled, 0};
  }
  static ThinkingBudgetDiagnostic unicodeBoundaryCompletionFailed(int64_t count) {
    return {Kind::unicodeBoundaryCompletionFailed, {}, 0, count};
  }
  bool operator==(const ThinkingBudgetDiagnostic&) const = default;
};

class ThinkingBudgetProcessor : public LogitProcessor {
 public:
  using DiagnosticHandler = std::function<void(const ThinkingBudgetDiagnostic&)>;

  struct State {
    enum class Kind { completingUnicode, forcing, observing, finished };
    Kind kind = Kind::observing;
    int64_t index = 0;  // extra tokens (completingUnicode) or the forced position (forcing)
    static State completingUnicode(int64_t k) { return {Kind::completingUnicode, k}; }
    static State forcing(int64_t i) { return {Kind::forcing, i}; }
    static State observing() { return {Kind::observing, 0}; }
    static State finished() { return {Kind::finished, 0}; }
    bool operator==(const State&) const = default;
  };

  ThinkingBudgetProcessor(ThinkingBudgetPlan plan, DiagnosticHandler diagnosticHandler = nullptr);
  // Builds the plan first; throws as the plan does.
  ThinkingBudgetProcessor(ThinkingBudgetConfiguration configuration,
                          const ReasoningConfig& reasoning,
                          std::shared_ptr<const Tokenizer> tokenizer,
                          DiagnosticHandler diagnosticHandler = nullptr);

  void prompt(const mlx::core::array& prompt) override;
  mlx::core::array process(const mlx::core::array& logits) override;
  void didSample(const mlx::core::array& token) override;
  std::unique_ptr<LogitProcessor> copy() const override;

  bool didStandDown() const { return didStandDown_; }
  const State& state() const { return state_; }
  int64_t reasoningTokenCount() const { return reasoningTokenCount_; }
  const ThinkingBudgetPlan& plan() const { return plan_; }

 private:
  int64_t remaining() const { return plan_.configuration.maximumTokenCount - reasoningTokenCount_; }
  void consume(int token);
  bool trackTextBoundary(int token);
  void standDown(const ThinkingBudgetDiagnostic& diagnostic);

  ThinkingBudgetPlan plan_;
  ReasoningBoundaryTracker boundaries_;
  NaiveStreamingDetokenizer detokenizer_;
  int64_t reasoningTokenCount_ = 0;
  State state_;
  DiagnosticHandler diagnosticHandler_;
  std::vector<mlx::core::array> deferredTokens_;
  bool didStandDown_ = false;
};

// Keeps only `allowed` samplable along the last axis: the others get the most negative finite
// value of the logits' type; the allowed ones keep their logits (preserving) or become 0.
// An empty or out-of-range list leaves the logits unchanged.
mlx::core::array constrainLogits(const mlx::core::array& logits, const std::vector<int>& allowed,
                                 bool preservingAllowedLogits);

// `components` with a validator appended that refuses a `maxTokens` below what the budget
// needs, and a processor factory appended that makes a fresh budget processor per generation.
GenerationComponents applyingThinkingBudget(
    const GenerationComponents& components, const ThinkingBudgetConfiguration& configuration,
    const ReasoningConfig& reasoning, std::shared_ptr<const Tokenizer> tokenizer,
    ThinkingBudgetProcessor::DiagnosticHandler diagnosticHandler = nullptr);

}  // namespace corlith

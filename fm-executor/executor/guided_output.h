// Small pieces the two guided modes share: the reserves handed to the guided loop, the prompt
// continued by a reasoning phase's tokens, and the tool-call markers a model may wrap its
// guided call in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fm-executor/response_events.h"
#include "runtime/loading/lm_input.h"
#include "runtime/loading/tokenizer.h"

namespace corlith {

// Every mode's token limit when the request gives none.
constexpr int64_t kDefaultResponseTokenLimit = 4096;
// The reserve estimate's answer for schemas it cannot follow.
constexpr int kDefaultCompletionReserve = 64;

struct GuidedReserves {
  int64_t soft = 0;  // the closing bias starts this many tokens before the limit
  int64_t hard = 0;  // only closing tokens stay in play this many tokens before the limit

  // soft = max(limit / 4, 3 × estimate), hard = 8 × estimate: the floor of a guided budget
  // after reasoning.
  static GuidedReserves forLimit(int64_t tokenLimit, int64_t estimate);
  // What the guided loop gets for `budget` tokens: the same, but the biased phases never take
  // more than half the budget, and the closing-only phase no more than it takes to close the
  // shortest instance (at least budget / 8). Inside those phases the model's own choices stop
  // counting, so reserves of 8 × the estimate turned answers that fit well within the limit into
  // runs of digits or empty strings.
  static GuidedReserves forBudget(int64_t budget, int64_t estimate);
};

// The size estimate of the shortest instance of a schema (default 64), capped at the token limit:
// a larger one would change no reserve, and building it could cost without bound.
int64_t completionEstimate(const std::string& schemaJSON, const Tokenizer& tokenizer,
                           int64_t tokenLimit);

// The guided budget after a reasoning phase of `reasoningTokenCount` tokens: what is left of the
// limit, but never less than the soft reserve. Without reasoning tokens, the limit itself.
int64_t guidedBudgetAfterReasoning(int64_t tokenLimit, int64_t reasoningTokenCount,
                                   int64_t softReserve);

// A guided answer's usage: the prompt's tokens (none cached), and as output the reasoning phase's
// tokens plus the guided ones, of which the reasoning ones count as reasoning.
UsageRecord guidedUsage(int64_t promptTokenCount, int64_t reasoningTokenCount,
                        int64_t guidedTokenCount);
// Every element of the input's token array.
int64_t promptTokenCount(const LMInput& input);

// The prompt continued by `tokens` along its last axis (a [1, n] prompt gets [1, n + k]). The
// text mask and the audio input are dropped; images and videos are kept.
LMInput continuationInput(const LMInput& input, const std::vector<int>& tokens);

// "<tool_call> {…} </tool_call>" → "{…}": after trimming, a leading opening marker is dropped and
// the text is cut at the last closing marker. Text without the opening marker comes back as given.
std::string unwrapToolCallMarkers(const std::string& text);

}  // namespace corlith

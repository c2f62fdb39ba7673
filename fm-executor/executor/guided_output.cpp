/*
 * Does the arithmetic and the text and token handling around guided generation. An estimate of the
 * shortest valid answer feeds the reserves, and the soft reserve in turn sets the floor of the
 * budget left after reasoning. The other functions extend the prompt with the reasoning tokens,
 * count usage and strip tool-call markers.
 */
#include "fm-executor/executor/guided_output.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "fm-executor/guided/completion_reserve.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

namespace mx = mlx::core;

GuidedReserves GuidedReserves::forLimit(int64_t tokenLimit, int64_t estimate) {
  return {std::max(tokenLimit / 4, 3 * estimate), 8 * estimate};
}

GuidedReserves GuidedReserves::forBudget(int64_t budget, int64_t estimate) {
  GuidedReserves part = forLimit(budget, estimate);
  // For a budget of 400 and an estimate of 60, `forLimit` gives 180 and 480; here soft stays 180,
  // under the half of 200, and hard falls to max(60, 50) = 60.
  return {std::min(part.soft, budget / 2),
          std::min({part.hard, std::max(estimate, budget / 8), budget / 2})};
}

int64_t completionEstimate(const std::string& schemaJSON, const Tokenizer& tokenizer,
                           int64_t tokenLimit) {
  // The estimator takes an int, so larger limits are clamped to its range and negative ones become
  // 0.
  int cap = static_cast<int>(std::clamp<int64_t>(tokenLimit, 0, std::numeric_limits<int>::max()));
  return CompletionReserve::estimate(schemaJSON, tokenizer, kDefaultCompletionReserve, cap);
}

int64_t guidedBudgetAfterReasoning(int64_t tokenLimit, int64_t reasoningTokenCount,
                                   int64_t softReserve) {
  if (reasoningTokenCount <= 0) return tokenLimit;
  // With a limit of 4096, 3500 reasoning tokens and a soft reserve of 1024, the remaining 596 is
  // raised to 1024, so both phases together can exceed the limit.
  return std::max(tokenLimit - reasoningTokenCount, softReserve);
}

UsageRecord guidedUsage(int64_t promptTokenCount, int64_t reasoningTokenCount,
                        int64_t guidedTokenCount) {
  int64_t total = reasoningTokenCount + guidedTokenCount;
  return {{promptTokenCount, 0}, {total, std::min(total, reasoningTokenCount)}};
}

int64_t promptTokenCount(const LMInput& input) {
  return static_cast<int64_t>(input.text.tokens.size());
}

LMInput continuationInput(const LMInput& input, const std::vector<int>& tokens) {
  const mx::array& prompt = input.text.tokens;
  std::vector<int32_t> ids(tokens.begin(), tokens.end());
  // Cast to the prompt's type so that joining does not promote the token array to another one.
  mx::array appended =
      mx::astype(mx::array(ids.data(), {static_cast<int>(ids.size())}, mx::int32), prompt.dtype());
  // A batched prompt needs the new tokens as [1, k] before the two can be joined along the last
  // axis.
  if (prompt.ndim() == 2) appended = mx::expand_dims(appended, 0);
  mx::array joined = mx::concatenate({prompt, appended}, -1);
  mx::eval(joined);  // made here, used on whichever thread runs the model
  return LMInput(LMInput::Text(joined), input.image, input.video, std::nullopt);
}

std::string unwrapToolCallMarkers(const std::string& text) {
  static constexpr std::string_view opening = "<tool_call>";
  static constexpr std::string_view closing = "</tool_call>";
  std::string_view trimmed = tooltext::trim(text);
  if (!tooltext::startsWith(trimmed, opening)) return text;
  std::string_view rest = trimmed.substr(opening.size());
  // Searches from the end, so a closing marker quoted inside the arguments does not cut them
  // short. Without any closing marker, as in a truncated answer, the whole rest is kept.
  if (size_t end = rest.rfind(closing); end != std::string_view::npos) rest = rest.substr(0, end);
  return std::string(tooltext::trim(rest));
}

}  // namespace corlith

// The expert choice of routers that score every expert, optionally limit the choice to the best
// expert groups, and weight the chosen experts (DeepSeek-V2/V3, GLM-4 MoE and GLM-4 MoE Lite,
// Bailing, AfMoE, MiniMax ...). A family computes its router logits (x · gateᵀ, in its dtype)
// and describes its rule with the options:
//
//   GroupLimitedRouterOptions o;
//   o.topK = 8; o.groupCount = 8; o.keptGroups = 4;
//   o.scoreFunction = RouterScoreFunction::sigmoid;        // scores
//   o.groupRanking = GroupRanking::topTwoSum;               // rank groups by best two choices
//   o.renormalize = true; o.epsilon = 1e-20f;                // weights / Σ
//   o.scalingFactor = 2.5f;                                  // then × factor
//   auto [indices, weights] = routeGroupLimited(logits, correctionBias, o);
//
// The choice values are the scores plus the optional correction bias; every expert of a dropped
// group gets choice value 0 (not -inf: with negative choice values a dropped expert can win).
#pragma once

#include <mlx/array.h>

#include <optional>

namespace corlith::moe {

enum class RouterScoreFunction { softmax, sigmoid };  // softmax in its precise form
enum class GroupRanking { maxScore, topTwoSum };  // a group's rank: its best, or best two summed
// Where a chosen expert's weight comes from: its plain score, or its (corrected, masked) choice.
enum class RouterWeightSource { scores, choice };
enum class RouterScaling { always, onlyWhenRenormalized };

struct GroupLimitedRouterOptions {
  int topK = 1;
  bool limitGroups = true;  // false: no group masking at all
  int groupCount = 1;       // divides the expert count
  int keptGroups = 1;       // groups the choice may use; groupCount - keptGroups are dropped
  RouterScoreFunction scoreFunction = RouterScoreFunction::sigmoid;
  GroupRanking groupRanking = GroupRanking::topTwoSum;
  RouterWeightSource weightSource = RouterWeightSource::scores;
  bool renormalize = false;  // weights / (Σ weights + epsilon)
  // false: a single chosen expert keeps its score (Bailing's rule); the reference classes of the
  // other families divide it too, so it weighs 1 (times the factor).
  bool renormalizeSingleExpert = true;
  float epsilon = 0.0f;
  float scalingFactor = 1.0f;
  RouterScaling scaling = RouterScaling::always;
  std::optional<mlx::core::Dtype> outputDtype;  // absent: the scores' dtype
};

struct RoutedExperts {
  mlx::core::array indices;  // uint32 [..., topK], in no particular order
  mlx::core::array weights;  // [..., topK]
};

// logits [..., X] → the chosen experts and their weights. The options must fit X (topK <= X,
// groupCount dividing X, keptGroups <= groupCount): configurations are checked when decoded.
RoutedExperts routeGroupLimited(const mlx::core::array& logits,
                                const std::optional<mlx::core::array>& correctionBias,
                                const GroupLimitedRouterOptions& options);

}  // namespace corlith::moe

// Top-k selection of experts from router scores, for mixture-of-experts blocks. Families
// compute their own scores (softmax, sigmoid, grouped) and pick experts here.
#pragma once

#include <mlx/array.h>
#include <mlx/utils.h>  // StreamOrDevice

#include <utility>

namespace corlith::layers {

// Which end of the k slots holds the best expert: `descending` puts it in slot 0, `ascending`
// in slot k-1.
enum class FusedRouterTopKOrder { ascending, descending };

// The most experts the fused selection handles in one row.
inline constexpr int maxFusedRouterExperts = 1024;

struct RouterTopK {
  mlx::core::array indices;  // uint32 [rows..., k]
  mlx::core::array scores;   // [rows..., k]
};

// True when `fusedRouterTopK` can take `scores`: one row of at most 1024 experts, 1 <= k <= E,
// and a floating or complex dtype.
bool supportsFusedRouterTopK(const mlx::core::array& scores, int k);

// Picks, per row, the k experts with the largest `selection` entries and reports their
// `values` entries (a family may select by corrected scores and report the raw ones). NaN
// ranks above every number, -0 equals +0, and among equal entries the lower expert index ranks
// higher with `descending` order and the higher index with `ascending`. With `normalize` the
// reported scores are divided by their sum (summed in slot order in the values' dtype).
// Precondition: equal shapes and dtypes, 1 <= k <= E <= 1024.
RouterTopK fusedRouterTopK(const mlx::core::array& selection, const mlx::core::array& values, int k,
                           bool normalize, FusedRouterTopKOrder order,
                           mlx::core::StreamOrDevice s = {});

// The router's top-k: the fused selection (ascending order) when supported, otherwise
// argpartition, whose order of the k experts is unspecified.
RouterTopK moeRouterTopK(const mlx::core::array& scores, int k, bool normalize,
                         mlx::core::StreamOrDevice s = {});

}  // namespace corlith::layers

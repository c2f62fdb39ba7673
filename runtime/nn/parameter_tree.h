// Dotted names as a tree: "model.layers.0.q_proj.weight" becomes nested nodes model → layers →
// 0 → q_proj → weight. For code that works on a subtree (everything under one layer) rather
// than on the flat map.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "runtime/nn/module.h"

namespace corlith::nn {

struct ParameterTree {
  std::optional<mx::array> value;                 // set on leaves
  std::map<std::string, ParameterTree> children;  // by piece, in name order

  // The node at a dotted path, or nullptr.
  const ParameterTree* find(std::string_view path) const;
};

ParameterTree unflatten(const WeightMap& weights);
// Dotted names of every value below the tree, each prefixed with `prefix` when given.
WeightMap flatten(const ParameterTree& tree, const std::string& prefix = "");

}  // namespace corlith::nn

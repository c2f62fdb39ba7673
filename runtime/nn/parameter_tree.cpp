/*
 * Converts between a flat map of dotted names and a tree with one node per name piece.
 */
#include "runtime/nn/parameter_tree.h"

namespace corlith::nn {

const ParameterTree* ParameterTree::find(std::string_view path) const {
  const ParameterTree* node = this;
  for (const auto& piece : splitPath(path)) {
    auto it = node->children.find(piece);
    if (it == node->children.end()) return nullptr;
    node = &it->second;
  }
  return node;
}

ParameterTree unflatten(const WeightMap& weights) {
  ParameterTree root;
  for (const auto& [name, array] : weights) {
    ParameterTree* node = &root;
    // operator[] creates missing nodes, so names sharing a prefix share its nodes; "a" and "a.b"
    // can both hold values.
    for (const auto& piece : splitPath(name)) node = &node->children[piece];
    node->value = array;
  }
  return root;
}

namespace {
void collect(const ParameterTree& node, const std::string& prefix, WeightMap& out) {
  // A value on the root has no name when the prefix is empty, so it is left out.
  if (node.value && !prefix.empty()) out.insert_or_assign(prefix, *node.value);
  for (const auto& [piece, child] : node.children) collect(child, joinPath(prefix, piece), out);
}
}  // namespace

WeightMap flatten(const ParameterTree& tree, const std::string& prefix) {
  WeightMap out;
  collect(tree, prefix, out);
  return out;
}

}  // namespace corlith::nn

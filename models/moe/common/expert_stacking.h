// Stacking per-expert checkpoint tensors into the switch layers' [experts, ...] parameters, for
// every mixture-of-experts family whose checkpoints store one matrix per expert:
//
//   "model.layers.3.mlp.experts.0.gate_proj.weight" … "….experts.15.gate_proj.weight"
//     → "model.layers.3.mlp.switch_mlp.gate_proj.weight" [16, out, in]
//
// Reuse it (Mixtral/PhiMoE "block_sparse_moe.experts.N.w1" → "block_sparse_moe.switch_mlp.
// gate_proj", OLMoE/Qwen3-MoE, GLM-4 MoE, Bailing, AfMoE, MiniMax ...) by filling the options:
// the layer range, where the experts sit and where the stack goes, the (source, target)
// projection names, the suffixes (plain and quantized parts) and an optional per-layer
// condition. A checkpoint already stacked passes unchanged.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/nn/module.h"

namespace corlith::moe {

struct ExpertStackingOptions {
  int layerCount = 0;   // layers 0 … layerCount-1
  int expertCount = 0;  // experts 0 … expertCount-1
  std::string layerPrefix = "model.layers.";
  // Under "<layerPrefix><l>.": experts at "<expertsPath>.<e>.<source>.<suffix>", the stack at
  // "<stackedPath>.<target>.<suffix>".
  std::string expertsPath = "mlp.experts";
  std::string stackedPath = "mlp.switch_mlp";
  // (source, target), visited in this order.
  std::vector<std::pair<std::string, std::string>> projections = {
      {"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}};
  std::vector<std::string> suffixes = {"weight", "scales", "biases"};
  // When set, only layers for which it answers true are stacked.
  std::function<bool(int layer)> condition;
};

// Stacks in place. Where expert 0 of a projection and suffix is present, every expert up to
// expertCount-1 must be too: a missing one throws nn::ModuleError::keyNotFound naming it (and
// leaves the map unchanged).
void stackExperts(nn::WeightMap& weights, const ExpertStackingOptions& options);

}  // namespace corlith::moe

#include "models/hybrid/falcon_h1_weights.h"

#include <mlx/ops.h>

#include <optional>
#include <string>

#include "runtime/nn/module.h"

namespace corlith {

namespace mx = mlx::core;

namespace {

constexpr const char* kLayer0Conv = "model.layers.0.mamba.conv1d.weight";

bool endsWith(const std::string& s, const char* tail) { return s.ends_with(tail); }

// The factor of a weight key by the first rule that matches, or none. q/k/v and in_proj's
// scalar multipliers act on the layer's input, so their biases keep their values.
std::optional<mx::array> weightFactor(const std::string& key, const FalconH1Configuration& c,
                                      const mx::array& mup) {
  auto scalar = [](float f) { return std::optional<mx::array>(mx::array(f)); };
  if (endsWith(key, "embed_tokens.weight")) return scalar(c.embeddingMultiplier);
  if (endsWith(key, "lm_head.weight")) return scalar(c.lmHeadMultiplier);
  if (endsWith(key, "q_proj.weight") || endsWith(key, "k_proj.weight") ||
      endsWith(key, "v_proj.weight"))
    return scalar(c.attentionInMultiplier);
  if (endsWith(key, "o_proj.weight")) return scalar(c.attentionOutMultiplier);
  if (endsWith(key, "out_proj.weight")) return scalar(c.ssmOutMultiplier);
  if (endsWith(key, "gate_proj.weight")) return scalar(c.mlpMultipliers.at(0));
  if (endsWith(key, "down_proj.weight")) return scalar(c.mlpMultipliers.at(1));
  if (endsWith(key, "in_proj.weight"))
    return mx::reshape(mx::multiply(mup, mx::array(c.ssmInMultiplier)), {-1, 1});
  return std::nullopt;
}

// The other multipliers scale the layer's whole output, its bias included.
std::optional<mx::array> biasFactor(const std::string& key, const FalconH1Configuration& c,
                                    const mx::array& mup) {
  auto scalar = [](float f) { return std::optional<mx::array>(mx::array(f)); };
  if (endsWith(key, "o_proj.bias")) return scalar(c.attentionOutMultiplier);
  if (endsWith(key, "out_proj.bias")) return scalar(c.ssmOutMultiplier);
  if (endsWith(key, "gate_proj.bias")) return scalar(c.mlpMultipliers.at(0));
  if (endsWith(key, "down_proj.bias")) return scalar(c.mlpMultipliers.at(1));
  if (endsWith(key, "in_proj.bias")) return mup;
  return std::nullopt;
}

// A per-row factor whose length does not match the array's rows leaves it as it is: the
// loader's shape check then names the weight.
mx::array scaled(const mx::array& a, const mx::array& factor) {
  if (factor.ndim() > 0 && (a.ndim() == 0 || a.shape(0) != factor.shape(0))) return a;
  return mx::multiply(a, mx::astype(factor, a.dtype()));
}

}  // namespace

mx::array computeMupVector(const FalconH1Configuration& c) {
  const int groupWidth = c.mambaNGroups * c.mambaDState;
  const int widths[] = {c.mambaDSSM, c.mambaDSSM, groupWidth, groupWidth, c.mambaNHeads};
  std::vector<mx::array> segments;
  for (size_t i = 0; i < 5 && i < c.ssmMultipliers.size(); ++i)
    segments.push_back(mx::full({widths[i]}, c.ssmMultipliers[i], mx::float32));
  return segments.empty() ? mx::zeros({0}, mx::float32) : mx::concatenate(segments, 0);
}

WeightMap falconH1SanitizeWithMetadata(WeightMap weights, const StringMap& metadata,
                                       const FalconH1Configuration& c) {
  weights = filterLMHeadWeights(std::move(weights), c.tieWordEmbeddings);
  auto marker = metadata.find(kFalconH1ScalingKey);
  if (marker != metadata.end() && marker->second == kFalconH1ScalingValue) return weights;
  return falconH1FoldWeights(std::move(weights), c);
}

WeightMap falconH1FoldWeights(WeightMap weights, const FalconH1Configuration& c) {
  weights = filterLMHeadWeights(std::move(weights), c.tieWordEmbeddings);
  auto probe = weights.find(kLayer0Conv);
  if (probe == weights.end()) throw nn::ModuleError::keyNotFound(kLayer0Conv);
  const auto& conv = probe->second;
  // [C, K, 1] counts as converted; a one-tap kernel gives [C, 1, 1] either way, and without a
  // marker such a folder is taken for the published one.
  if (c.mambaDConv > 1 && conv.ndim() == 3 && conv.shape(1) >= conv.shape(-1)) return weights;

  const auto mup = computeMupVector(c);
  WeightMap out;
  for (const auto& [key, value] : weights) {
    if (out.count(key)) continue;  // scales or biases already folded with their weight
    if (auto factor = biasFactor(key, c, mup)) {
      out.insert_or_assign(key, scaled(value, *factor));
      continue;
    }
    auto factor = weightFactor(key, c, mup);
    if (!factor) {
      const bool conv = key.find("conv1d.weight") != std::string::npos && value.ndim() == 3;
      out.insert_or_assign(key, conv ? mx::transpose(value, {0, 2, 1}) : value);
      continue;
    }
    const std::string base = key.substr(0, key.size() - std::string(".weight").size());
    auto scales = weights.find(base + ".scales");
    if (scales == weights.end()) {
      out.insert_or_assign(key, scaled(value, *factor));
      continue;
    }
    // weight = scales · q + biases per group: scaling a row scales both.
    out.insert_or_assign(key, value);
    out.insert_or_assign(base + ".scales", scaled(scales->second, *factor));
    if (auto biases = weights.find(base + ".biases"); biases != weights.end())
      out.insert_or_assign(base + ".biases", scaled(biases->second, *factor));
  }
  return out;
}

}  // namespace corlith

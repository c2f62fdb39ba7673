/*
 * Turns a recipe into one decision per leaf layer. The roles come from weight shapes, and the
 * share of weights in them sets the role default and may change the default group size. Each
 * leaf's choice is then overwritten in a fixed order: role, matching rules, skipped paths, and
 * last what was asked for a tied copy. The choices become decisions only at the end, against the
 * final default, and any failure throws before a result is returned.
 */
#include "runtime/loading/convert/model_conversion_recipe.h"

#include <fnmatch.h>

#include <algorithm>

#include "runtime/loading/convert/model_conversion_error.h"
#include "runtime/nn/embedding.h"
#include "runtime/nn/linear.h"

namespace corlith {

namespace {

using Calibration = ModelConversionQuantizationCalibration;

// What a leaf is to get while the recipe is worked through; later steps overwrite it. Only an
// explicit choice is carried from a tied copy to its original.
struct Choice {
  std::optional<ModelConversionLayerPrecision> precision;  // none: the default quantization
  bool explicitly = false;  // set by an option, not by the role default
};

// A bit width in the default's family, with the default's group size unless one is given; the
// float modes have 8 bits only as mxfp8.
ModelConversionQuantizationDecision decisionFor(
    const std::optional<ModelConversionLayerPrecision>& precision,
    const ModelConversionQuantization& defaults) {
  // A decision without a payload means the default, including its calibration.
  if (!precision) return ModelConversionQuantizationDecision::quantize();
  if (!precision->bits) return ModelConversionQuantizationDecision::skip();
  const int bits = *precision->bits;
  const int groupSize = precision->groupSize.value_or(defaults.effectiveGroupSize());
  // Settings equal to the default also go without a payload. Under q4Zero, asking for 4 bits gives
  // 4 and 32, so the layer stays q4Zero, while 8 bits becomes a standard affine request with
  // groups of 32.
  if (bits == defaults.effectiveBits() && groupSize == defaults.effectiveGroupSize())
    return ModelConversionQuantizationDecision::quantize();
  ModelConversionQuantization request{bits, groupSize, defaults.effectiveMode(),
                                      Calibration::standard};
  // The default's group size is not carried into mxfp8: an nvfp4 default has 16, but an 8-bit
  // layer gets 32 unless the recipe gives a size.
  if (bits == 8 &&
      (request.mode == QuantizationMode::mxfp4 || request.mode == QuantizationMode::nvfp4))
    request = {8, precision->groupSize.value_or(32), QuantizationMode::mxfp8,
               Calibration::standard};
  return ModelConversionQuantizationDecision::quantize(request);
}

// The pattern must cover the whole path: "model.layers.1.*" matches "model.layers.1.mlp" but not
// "model.layers.10.mlp".
bool matches(const std::string& pattern, const std::string& path) {
  return ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
}

// The share of the model's weights in its embedding and head layers, a tied copy counted once.
double roleWeightShare(const nn::Module& model,
                       const std::vector<std::pair<std::string, nn::ModulePtr>>& leaves,
                       const ModelConversionLayerRoles& roles,
                       const std::map<std::string, std::string>& tiedCopies) {
  // Tied copies are left out of both the total and the role sum, so the share cannot exceed 1.
  const int64_t all = modelConversionWeightCount(model.parameters(), tiedCopies);
  int64_t inRoles = 0;
  for (const auto& [path, module] : leaves)
    if ((roles.embeddings.count(path) || roles.heads.count(path)) && !tiedCopies.count(path))
      inRoles += modelConversionWeightCount(module->parameters(), {});
  // A model without weights has share 0, which keeps the embedding-heavy rule off.
  return all > 0 ? double(inRoles) / double(all) : 0.0;
}

}  // namespace

bool isUnderTiedCopy(const std::string& name,
                     const std::map<std::string, std::string>& tiedCopies) {
  // The added dot keeps the match to whole path components: "lm_head" covers "lm_head.weight" but
  // not "lm_head2.weight".
  for (const auto& [path, original] : tiedCopies)
    if (name.starts_with(path + ".")) return true;
  return false;
}

int64_t modelConversionWeightCount(const nn::NamedArrays& parameters,
                                   const std::map<std::string, std::string>& tiedCopies) {
  int64_t count = 0;
  // Counts elements, not bytes, so the type of an array has no effect.
  for (const auto& [name, value] : parameters)
    if (!isUnderTiedCopy(name, tiedCopies)) count += static_cast<int64_t>(value.size());
  return count;
}

ModelConversionLayerRoles modelConversionLayerRoles(const nn::Module& model) {
  ModelConversionLayerRoles roles;
  std::set<int> vocabularies;
  int mostRows = 0;
  const auto leaves = model.leafModules();
  for (const auto& [path, module] : leaves)
    if (auto* embedding = dynamic_cast<const nn::Embedding*>(module.get())) {
      roles.embeddings.insert(path);
      vocabularies.insert(embedding->embeddingCount());
      // The strict comparison keeps the first embedding in tree order when several have the same
      // number of rows.
      if (embedding->embeddingCount() > mostRows) {
        mostRows = embedding->embeddingCount();
        roles.embeddingAsHead = path;
      }
    }
  // Needs a second pass, because a linear layer may come before the embedding whose row count it
  // is compared with.
  for (const auto& [path, module] : leaves)
    if (auto* linear = dynamic_cast<const nn::Linear*>(module.get());
        linear && linear->weight.ndim() == 2) {
      int outputs = linear->weight.shape(0), inputs = linear->weight.shape(1);
      // With an embedding of 32000 rows, a [32000, 4096] weight is a head; [4096, 32000] is not,
      // and neither is a square weight.
      if (outputs > inputs && vocabularies.count(outputs)) roles.heads.insert(path);
    }
  if (!roles.heads.empty()) roles.embeddingAsHead.reset();
  return roles;
}

ModelConversionRecipeDecisions modelConversionRecipeDecisions(
    const nn::Module& model, const ModelConversionOptions& options,
    const std::map<std::string, std::string>& tiedCopies) {
  const ModelConversionRecipe& recipe = *options.recipe;
  ModelConversionRecipeDecisions out;
  out.quantization = options.quantization;
  // A reference, so a group size set below reaches both decisionFor and the caller.
  ModelConversionQuantization& defaults = out.quantization;
  const auto leaves = model.leafModules();
  const auto roles = modelConversionLayerRoles(model);

  const double share = roleWeightShare(model, leaves, roles, tiedCopies);
  const bool affine = defaults.effectiveMode() == QuantizationMode::affine;
  std::optional<ModelConversionLayerPrecision> roleDefault;
  // At 4 bits with a share of 0.6 the roles get 6 bits; at a share of exactly 0.5, or with a 6-bit
  // default, they get 8.
  if (affine && defaults.effectiveBits() < 6 && share > 0.5) {
    roleDefault = {.bits = 6};
    out.embeddingHeavyShare = share;
    // A group size that was asked for, or fixed by q4Zero, is kept for the roles and the other
    // layers alike.
    if (defaults.calibration == Calibration::standard && !defaults.groupSize) {
      defaults.groupSize = 32;
      roleDefault->groupSize = 64;
    }
  } else if (affine && defaults.effectiveBits() < 8) {
    roleDefault = {.bits = 8};
  }
  // The role's own groups only where they divide the layer's width; else the default's.
  auto roleChoice = [&](const std::optional<ModelConversionLayerPrecision>& asked,
                        const nn::Module& layer) {
    if (asked) return Choice{asked, true};
    auto precision = roleDefault;
    auto width = modelConversionGroupedWidth(layer);
    // A width of 96 leaves 32 over 64, so the role falls back to the default's 32, which divides
    // it. Sizes given in the recipe are not adjusted here.
    if (precision && precision->groupSize && width && *width % *precision->groupSize != 0)
      precision->groupSize.reset();
    return Choice{precision, false};
  };

  std::map<std::string, Choice> choices;
  std::vector<bool> ruleUsed(recipe.layerRules.size(), false);
  std::set<std::string> leafPaths;
  for (const auto& [path, module] : leaves) {
    leafPaths.insert(path);
    Choice choice;
    if (roles.embeddings.count(path)) choice = roleChoice(recipe.embeddingPrecision, *module);
    if (roles.heads.count(path)) choice = roleChoice(recipe.headPrecision, *module);
    // No break at a match: the last matching rule wins, and a rule overridden by a later one still
    // counts as used.
    for (size_t i = 0; i < recipe.layerRules.size(); ++i)
      if (matches(recipe.layerRules[i].pattern, path)) {
        choice = {recipe.layerRules[i].precision, true};
        ruleUsed[i] = true;
      }
    choices[path] = choice;
  }
  for (size_t i = 0; i < recipe.layerRules.size(); ++i)
    if (!ruleUsed[i]) throw ModelConversionError::layerNotFound(recipe.layerRules[i].pattern);

  const ModelConversionLayerPrecision full{.bits = std::nullopt};
  // A head without a layer of its own is the embedding: its settings are the embedding's.
  const bool headIsEmbedding = roles.embeddingAsHead && !leafPaths.count(kModelConversionHeadPath);
  // The leaf loop could not apply headPrecision here, since embeddingAsHead is set only when no
  // head was found.
  if (headIsEmbedding && recipe.headPrecision)
    choices[*roles.embeddingAsHead] = {recipe.headPrecision, true};
  // Runs after the rules so that a skip replaces their choice.
  for (const auto& path : recipe.skippedLayers) {
    if (leafPaths.count(path)) {
      choices[path] = {full, true};
    } else if (headIsEmbedding && path == kModelConversionHeadPath) {
      choices[*roles.embeddingAsHead] = {full, true};
      out.keptForTiedHeads.emplace_back(*roles.embeddingAsHead, path);
    } else {
      throw ModelConversionError::layerNotFound(path);
    }
  }
  // A head the model copies from a layer is written as that layer: what was asked for the head
  // is what the layer gets.
  for (const auto& [copy, original] : tiedCopies) {
    auto asked = choices.find(copy);
    // A copy's role default must not displace the original's choice, so only explicit settings
    // pass. Skipping a copy "lm_head" of an embedding leaves both at full precision and records
    // the pair.
    if (asked == choices.end() || !asked->second.explicitly || !choices.count(original)) continue;
    choices[original] = asked->second;
    if (asked->second.precision == full) out.keptForTiedHeads.emplace_back(original, copy);
  }

  for (const auto& [path, module] : leaves) {
    auto decision = decisionFor(choices[path].precision, defaults);
    // Only requests that differ from the default have a payload, so the default itself is not
    // checked here. The reference points into the decision, so the checks come before the move.
    if (const auto& request = decision.quantization()) {
      validateModelConversionCalibration(*request);
      validateModelConversionQuantization(*request);
    }
    out.decisions.push_back({path, module, std::move(decision)});
  }
  return out;
}

}  // namespace corlith

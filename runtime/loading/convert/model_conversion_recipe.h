// The layer decisions of a conversion recipe (ModelConversionRecipe): the embedding layers and the
// output head found by their shape, the settings by role, by path pattern and skipped paths, and
// a tied head's settings carried over to the embedding it is.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/loading/convert/model_conversion_quantization.h"

namespace corlith {

struct ModelConversionLayerRoles {
  std::set<std::string> embeddings;  // every embedding layer
  std::set<std::string> heads;       // linear layers with one output per row of an embedding
  // The embedding a model without a head layer reads its logits from (the one with most rows).
  std::optional<std::string> embeddingAsHead;
};
ModelConversionLayerRoles modelConversionLayerRoles(const nn::Module& model);

// Whether the dotted parameter name lies under one of the tied copies (copy path to original).
bool isUnderTiedCopy(const std::string& name, const std::map<std::string, std::string>& tiedCopies);

// The number of values in `parameters` (dotted names from the model's root), leaving out those
// of the tied copies (copy path to original).
int64_t modelConversionWeightCount(const nn::NamedArrays& parameters,
                                   const std::map<std::string, std::string>& tiedCopies);

// The name a tied head is asked for by when it has no layer of its own.
inline constexpr const char* kModelConversionHeadPath = "lm_head";

struct ModelConversionRecipeDecisions {
  ModelConversionDecisions decisions;  // one per leaf module, in tree order
  // The default quantization to convert with: the options' own, or 32-wide groups where the
  // embedding and head hold most of the weights (see ModelConversionRecipe).
  ModelConversionQuantization quantization;
  std::optional<double> embeddingHeavyShare;  // set when that rule applied
  // Layers a tied head's skip kept at full precision: the layer and the head's path.
  std::vector<std::pair<std::string, std::string>> keptForTiedHeads;
};

// The decisions for `options.recipe` (present) on the model; `tiedCopies` maps a head that the
// model copies from another layer to that layer. Throws ModelConversionError::layerNotFound, and
// the checks of a per-layer request (invalidQuantization) before any layer is touched.
ModelConversionRecipeDecisions modelConversionRecipeDecisions(
    const nn::Module& model, const ModelConversionOptions& options,
    const std::map<std::string, std::string>& tiedCopies);

}  // namespace corlith

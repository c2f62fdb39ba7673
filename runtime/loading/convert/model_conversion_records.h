// The records one model conversion is described by: the quantization asked for (with the rule
// that makes its bits, group size and mode concrete), the decision for one layer, the options,
// the progress reports and the result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/nn/quantization_mode.h"

namespace corlith {

namespace nn {
class Module;
}

enum class ModelConversionQuantizationCalibration {
  // MLX's own quantization of each layer.
  standard,
  // 32-value blocks with one scale and zero point 8 for linear layers (affine 4-bit layout);
  // always 4 bits, group size 32, affine.
  q4Zero,
};
// The case name: "standard", "q4Zero".
std::string calibrationName(ModelConversionQuantizationCalibration calibration);

struct ModelConversionQuantization {
  std::optional<int> bits;       // absent: the mode's default
  std::optional<int> groupSize;  // absent: the mode's default
  QuantizationMode mode = QuantizationMode::affine;
  ModelConversionQuantizationCalibration calibration =
      ModelConversionQuantizationCalibration::standard;

  // Concrete values: q4Zero is always (4, 32, affine); otherwise the given value or the mode's
  // default (affine 4/64, mxfp4 4/32, mxfp8 8/32, nvfp4 4/16).
  int effectiveBits() const;
  int effectiveGroupSize() const;
  QuantizationMode effectiveMode() const;

  bool operator==(const ModelConversionQuantization&) const = default;
};

// What to do with one layer: quantize it (with its own request, or the options' one when
// absent) or leave it as it is.
class ModelConversionQuantizationDecision {
 public:
  static ModelConversionQuantizationDecision quantize(
      std::optional<ModelConversionQuantization> q = std::nullopt) {
    return ModelConversionQuantizationDecision(Quantize{std::move(q)});
  }
  static ModelConversionQuantizationDecision skip() {
    return ModelConversionQuantizationDecision(Skip{});
  }

  bool isSkip() const { return std::holds_alternative<Skip>(v_); }
  // The payload of `quantize`; absent for skip and for quantize without a payload.
  const std::optional<ModelConversionQuantization>& quantization() const;
  bool operator==(const ModelConversionQuantizationDecision&) const = default;

 private:
  struct Skip {
    bool operator==(const Skip&) const = default;
  };
  struct Quantize {
    std::optional<ModelConversionQuantization> quantization;
    bool operator==(const Quantize&) const = default;
  };
  template <class T>
  explicit ModelConversionQuantizationDecision(T v) : v_(std::move(v)) {}
  std::variant<Skip, Quantize> v_;
};

// Decides per layer from its dotted module path ("model.layers.0.self_attn.q_proj") and the
// module. Called on the converting thread only, once per leaf module, in tree order.
using ModelConversionQuantizationPredicate = std::function<ModelConversionQuantizationDecision(
    const std::string& path, const nn::Module& module)>;

// The precision a layer is asked to keep: a bit width (with the default's group size unless
// given), or full precision (left unquantized).
struct ModelConversionLayerPrecision {
  std::optional<int> bits;       // none: full precision
  std::optional<int> groupSize;  // none: the default quantization's
  bool operator==(const ModelConversionLayerPrecision&) const = default;
};

// Layers whose dotted module path matches `pattern` (shell wildcards: * any run of characters,
// dots included, ? one character, [...] a set) keep `precision`.
struct ModelConversionLayerRule {
  std::string pattern;
  ModelConversionLayerPrecision precision;
};

// Settings by layer role and path on top of the default quantization. Under an affine default
// below 8 bits the embedding layers and the output head keep 8 bits (the default's group size)
// unless set here; where they hold most of the model's weights and the default is below 6 bits,
// they keep 6 bits instead, and with no group size asked the other layers take 32-wide groups
// while these keep 64 where it divides their width (at 8 bits they alone would outweigh a
// 4-bit file; the other layers are few, so finer groups for them cost little and are what
// lowers the error). The output head is a linear layer with one output per row of an embedding
// (and more outputs than inputs); a model without one reads its logits from the embedding, so
// the head's setting (and skipping "lm_head") applies to that embedding, as it does to the
// layer a tied head copies. Later rules win over earlier ones and over the role settings;
// `skippedLayers` (exact paths) win over everything. A skipped path or a rule that names no
// layer is ModelConversionError::layerNotFound.
struct ModelConversionRecipe {
  std::optional<ModelConversionLayerPrecision> embeddingPrecision;
  std::optional<ModelConversionLayerPrecision> headPrecision;
  std::vector<ModelConversionLayerRule> layerRules;
  std::vector<std::string> skippedLayers;
};

inline constexpr int64_t kDefaultModelConversionMaxShardSize = int64_t(5) * 1024 * 1024 * 1024;

struct ModelConversionOptions {
  ModelConversionQuantization quantization;
  // Most bytes of tensor data in one weight file; at least 1.
  int64_t maxShardSize = kDefaultModelConversionMaxShardSize;
  // Replace an existing output folder (only once the new one is complete).
  bool overwriteExistingOutput = false;
  ModelConversionQuantizationPredicate quantizationPredicate;  // empty: quantize everything
  // Decides the layers instead of the predicate (giving both is a programming error).
  std::optional<ModelConversionRecipe> recipe;

  ModelConversionOptions() = default;
  ModelConversionOptions(std::optional<int> bits, std::optional<int> groupSize,
                         QuantizationMode mode,
                         ModelConversionQuantizationCalibration calibration =
                             ModelConversionQuantizationCalibration::standard,
                         int64_t maxShardSize = kDefaultModelConversionMaxShardSize,
                         bool overwriteExistingOutput = false,
                         ModelConversionQuantizationPredicate quantizationPredicate = {})
      : quantization{bits, groupSize, mode, calibration},
        maxShardSize(maxShardSize),
        overwriteExistingOutput(overwriteExistingOutput),
        quantizationPredicate(std::move(quantizationPredicate)) {}
};

enum class ModelConversionStage {
  downloading,
  copyingFiles,
  loadingWeights,
  quantizing,
  savingWeights,
  updatingConfiguration
};
// "downloading", "copyingFiles", ... (the case names).
std::string stageName(ModelConversionStage stage);
// Exact names only.
std::optional<ModelConversionStage> modelConversionStageNamed(std::string_view name);

// Each stage is reported once as it starts, without fraction or message; quantizing and
// savingWeights then report their share done, with what is done in words ("3 of 12 layers",
// "1 of 2 files, 80 of 120 tensors, 1048576 of 1572864 bytes").
struct ModelConversionProgress {
  ModelConversionStage stage;
  std::optional<double> fractionCompleted;
  std::optional<std::string> message;
  bool operator==(const ModelConversionProgress&) const = default;
};
using ModelConversionProgressHandler = std::function<void(const ModelConversionProgress&)>;

struct ModelConversionResult {
  std::filesystem::path outputDirectory;
  std::filesystem::path weightsURL;                // the first weight file
  std::vector<std::filesystem::path> weightsURLs;  // every weight file, in shard order
  // Quantizable layers left at full precision because their width does not divide into the
  // groups (module paths, in flattening order).
  std::vector<std::string> unquantizedLayers;
  // Layers left at full precision because a tied copy of them was asked to be skipped (a head
  // tied to the embedding is the embedding): the layer and the skipped copy.
  std::vector<std::pair<std::string, std::string>> keptForTiedCopies;
  // The quantization applied: the default, the layers that differ from it (skip for those left
  // at full precision on request), and every layer quantized, in decision order.
  std::optional<ModelConversionQuantization> quantization;
  std::map<std::string, ModelConversionQuantizationDecision> layerQuantization;
  std::vector<std::string> quantizedLayers;
  int64_t weightBytes = 0;        // tensor bytes written, all files
  int64_t sourceWeightCount = 0;  // values in the source model's weights (a tied copy once)
  // Set when the recipe's default kept the embedding and head at 6 bits because they hold most
  // of the weights: their share of the weights.
  std::optional<double> embeddingHeavyShare;

  ModelConversionResult(std::filesystem::path outputDirectory, std::filesystem::path weightsURL);
  // `weightsURLs` must hold at least one file (a programming error otherwise).
  ModelConversionResult(std::filesystem::path outputDirectory,
                        std::vector<std::filesystem::path> weightsURLs);
};

}  // namespace corlith

// The Mamba-2 model ("mamba2"): every layer is a selective state-space mixer (mamba2_mixer.h) in
// a pre-norm residual under "backbone.layers", with one MambaCache per layer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/hybrid/mamba2_mixer.h"
#include "models/llm_model.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/nn/embedding.h"
#include "runtime/nn/normalization.h"

namespace corlith {

// Outside the shared decoder fields: a pure state-space stack has no attention or key/value
// heads, no feed-forward width and no rotary settings.
struct Mamba2Configuration {
  std::string modelType = "mamba2";
  int numHeads = 0;
  int headDim = 0;
  int vocabSize = 0;
  int hiddenSize = 0;
  int stateSize = 0;
  int numHiddenLayers = 0;
  float layerNormEpsilon = 1e-5f;
  int convKernel = 0;
  int nGroups = 1;
  bool useBias = false;
  bool useConvBias = true;
  bool tieWordEmbeddings = false;
  std::vector<float> timeStepLimit{0.0f, kUnboundedTimeStep};
  int ssmStateSize = 0;  // "state_size" when absent
  // An initialisation setting that the reference also applies to loaded weights (it divides
  // every out_proj by sqrt(num_hidden_layers) on each load): true is refused, not guessed at.
  std::optional<bool> rescalePrenormResidual;
  std::optional<nn::ActivationKind> hiddenAct;  // the convolution's; absent: silu

  static constexpr auto codingFields() {
    using C = Mamba2Configuration;
    return std::make_tuple(
        field("model_type", &C::modelType), requiredField("num_heads", &C::numHeads),
        requiredField("head_dim", &C::headDim), requiredField("vocab_size", &C::vocabSize),
        requiredField("hidden_size", &C::hiddenSize), requiredField("state_size", &C::stateSize),
        requiredField("num_hidden_layers", &C::numHiddenLayers),
        field("layer_norm_epsilon", &C::layerNormEpsilon),
        requiredField("conv_kernel", &C::convKernel), field("n_groups", &C::nGroups),
        field("use_bias", &C::useBias), field("use_conv_bias", &C::useConvBias),
        field("tie_word_embeddings", &C::tieWordEmbeddings),
        field("time_step_limit", &C::timeStepLimit), field("ssm_state_size", &C::ssmStateSize),
        field("rescale_prenorm_residual", &C::rescalePrenormResidual),
        field("hidden_act", &C::hiddenAct));
  }

  // Decodes and checks the structural limits (a DecodingError naming the key).
  static Mamba2Configuration decode(const JSONValue& json);
  // All keys; a non-finite upper time-step limit is left out (absent reads back as +∞).
  JSONValue encode() const;
};

class Mamba2ResidualBlock : public nn::Module {
 public:
  explicit Mamba2ResidualBlock(const Mamba2Configuration& c);
  std::string typeName() const override { return "Mamba2ResidualBlock"; }
  mlx::core::array operator()(const mlx::core::array& h,
                              const std::optional<mlx::core::array>& mask, MambaCache* cache) const;

  std::shared_ptr<Mamba2Mixer> mixer;
  std::shared_ptr<nn::RMSNorm> norm;
};

class Mamba2Backbone : public nn::Module {
 public:
  explicit Mamba2Backbone(const Mamba2Configuration& c);
  std::string typeName() const override { return "Mamba2Backbone"; }

  std::shared_ptr<nn::Embedding> embeddings;
  std::vector<std::shared_ptr<Mamba2ResidualBlock>> layers;
  std::shared_ptr<nn::RMSNorm> normF;
};

class Mamba2Model : public HeadedTextModel {
 public:
  explicit Mamba2Model(const Mamba2Configuration& configuration);
  std::string typeName() const override { return "Mamba2Model"; }

  // A non-empty cache list holds one MambaCache per layer.
  mlx::core::array hiddenStates(const mlx::core::array& inputs, const KVCacheList& cache) override;
  mlx::core::array head(const mlx::core::array& hidden) const override;
  KVCacheList newCache(const GenerateParameters* parameters) override;
  // Drops a tied lm_head; conv weights [C, 1, K] become [C, K, 1].
  WeightMap sanitize(WeightMap weights) override;
  using LLMModel::sanitize;
  std::vector<nn::ModulePtr> loraLayers() const override;

  const Mamba2Configuration config;
  std::shared_ptr<Mamba2Backbone> backbone;
  std::shared_ptr<nn::Linear> lmHead;  // null when tied
};

}  // namespace corlith

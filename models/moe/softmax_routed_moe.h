// The expert block of the softmax-routed families (Mixtral, PhiMoE, OLMoE, Qwen3 MoE): a linear
// router "gate" scores every expert, the k best are chosen, and "switch_mlp" (a SwitchGLU of
// stacked experts) mixes their outputs with softmax weights. The families differ only in the
// routing rule:
//
//   selected logits   softmax over the k chosen logits (weights sum to 1): Mixtral, GPT-OSS;
//   all experts       softmax over all E logits, the chosen k keep their probabilities,
//                     optionally renormalised to sum 1 (no epsilon): OLMoE, Qwen3 MoE;
//   sparse mixer      always two experts, the best and the runner-up; each weight is a softmax
//                     over the logits within a relative margin of that expert's logit (the
//                     runner-up's without the best), not renormalised: PhiMoE.
//
// A single routed row takes the fused top-k selection when the family allows it (slot 0 the
// best, ties to the lower expert index); everything else takes argpartition (the k experts in
// no particular order). Both give the same mixture up to summation order. The sparse mixer
// takes its two maxima the same way for any number of rows.
#pragma once

#include <memory>
#include <string>

#include "models/dense_transformer.h"
#include "runtime/layers/router_top_k.h"
#include "runtime/layers/switch_glu.h"
#include "runtime/nn/linear.h"

namespace corlith::moe {

enum class SoftmaxRouting { selectedLogits, allExperts, sparseMixer };

struct SoftmaxRouterOptions {
  int topK = 1;
  SoftmaxRouting routing = SoftmaxRouting::selectedLogits;
  // allExperts only: rank by the probabilities instead of the logits (the same choice, since
  // the softmax is monotone; it decides only what the fused selection compares).
  bool selectByProbabilities = false;
  // allExperts only: divide the chosen probabilities by their sum.
  bool normalize = false;
  // Whether a single row may take the fused selection.
  bool fusedSingleRow = true;
  // sparseMixer only: a logit l stays in the softmax of a chosen expert with logit m while
  // (m - l) / max(|l|, m) <= 2 * margin.
  float margin = 0.0f;
};

// Logits [..., E] → the k chosen experts (uint32 [..., k]) and their mixing weights [..., k].
// `allowFused` false forces the partition path.
layers::RouterTopK routeSoftmax(const mlx::core::array& logits, const SoftmaxRouterOptions& options,
                                bool allowFused = true);

struct SoftmaxRoutedMoEOptions {
  int hiddenSize = 0;
  int intermediateSize = 0;  // of each expert
  int experts = 0;
  bool bias = false;  // per-expert biases in the switch layers
  SoftmaxRouterOptions router;
  nn::ActivationKind activation = nn::ActivationKind::silu;  // of the experts
};

// "gate" (hidden → experts, no bias) and "switch_mlp".
class SoftmaxRoutedMoE : public DenseFeedForward {
 public:
  explicit SoftmaxRoutedMoE(const SoftmaxRoutedMoEOptions& options);
  std::string typeName() const override { return "SparseMoeBlock"; }

  layers::RouterTopK route(const mlx::core::array& x, bool allowFused = true) const;
  mlx::core::array operator()(const mlx::core::array& x) const override;

  int numExperts;
  SoftmaxRouterOptions router;
  std::shared_ptr<nn::Linear> gate;
  std::shared_ptr<layers::SwitchGLU> switchMlp;
};

// The routing limits of a record: experts >= 1 and 1 <= k <= experts, and the stacked expert
// weights (experts x intermediate x hidden) within int32; DecodingError naming the key.
void checkExpertRouting(const std::string& expertsKey, int64_t experts, const std::string& topKKey,
                        int64_t topK, int64_t intermediateSize, int64_t hiddenSize);

}  // namespace corlith::moe

namespace corlith::moe {

// The Mixtral-layout rewrite: when "model.layers.0.block_sparse_moe.experts.0.w1.weight" is
// present, every layer's "block_sparse_moe.experts.<e>.w1/w2/w3.<weight|scales|biases>" become
// "block_sparse_moe.switch_mlp.gate_proj/down_proj/up_proj.<suffix>" stacks; otherwise the
// weights pass unchanged.
void stackBlockSparseExperts(nn::WeightMap& weights, int layers, int experts);

}  // namespace corlith::moe

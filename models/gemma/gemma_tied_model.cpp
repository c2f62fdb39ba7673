/*
 * Builds the embedding-to-norm stack and an optional separate head, then turns final hidden states
 * into logits through whichever head exists.
 */
#include "models/gemma/gemma_tied_model.h"

#include <cmath>

namespace corlith::gemma {

GemmaTiedModel::GemmaTiedModel(int vocabularySize, int hiddenSize, float rmsNormEps, int kvHeads,
                               const std::vector<GemmaLayerOptions>& layers, bool tieWordEmbeddings)
    : kvHeads_(layers.size(), kvHeads) {
  // The embedding factor is the square root of the width, so a hidden size of 2304 gives 48.
  registerModule(
      "model", model,
      std::make_shared<GemmaModelInner>(vocabularySize, hiddenSize, rmsNormEps,
                                        std::sqrt(static_cast<float>(hiddenSize)), layers));
  // With tied embeddings lmHead stays null, and outputLogits relies on that null to choose the
  // embedding matrix.
  if (!tieWordEmbeddings)
    registerModule("lm_head", lmHead,
                   std::make_shared<nn::Linear>(hiddenSize, vocabularySize, false));
}

mlx::core::array GemmaTiedModel::outputLogits(const mlx::core::array& hidden) const {
  return lmHead ? (*lmHead)(hidden) : model->embedTokens->asLinear(hidden);
}

std::vector<nn::ModulePtr> GemmaTiedModel::loraLayers() const { return gemmaLoRALayers(*model); }

std::shared_ptr<const MessageGenerator> GemmaTiedModel::messageGenerator(const Tokenizer&) const {
  return std::make_shared<NoSystemMessageGenerator>();
}

}  // namespace corlith::gemma

/*
 * Leaves lmHead null for a tied head, and that pointer alone later decides whether logits come
 * from the linear layer or from the embedding.
 */
#include "models/tied_head_text_model.h"

namespace corlith {

void TiedHeadTextModel::registerHead(bool tied, int hiddenSize, int vocabularySize) {
  if (!tied)
    registerModule("lm_head", lmHead,
                   std::make_shared<nn::Linear>(hiddenSize, vocabularySize, false));
}

mlx::core::array TiedHeadTextModel::headLogits(const mlx::core::array& hidden,
                                               const nn::Embedding& embedding) const {
  return lmHead ? (*lmHead)(hidden) : embedding.asLinear(hidden);
}

}  // namespace corlith

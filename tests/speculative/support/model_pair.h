// A main model and draft models over one vocabulary, built from a committed tiny untied llama
// folder: the 2-layer float twin as the main model, its first layer alone (a draft that
// disagrees), the main model with one layer weakened (agrees part of the time), and an
// independent load of the main model (always agrees).
#pragma once

#include <mlx/array.h>

#include <memory>
#include <vector>

#include "runtime/loading/language_model.h"

namespace corlith::test_speculative {

struct ModelPair {
  std::shared_ptr<LanguageModel> main;
  std::shared_ptr<LanguageModel> shallowDraft;  // 1 layer
  std::shared_ptr<LanguageModel> nearDraft;     // main with one layer's MLP weakened
  std::shared_ptr<LanguageModel> twinDraft;     // same weights as main
};

// Loaded once per process, on the calling thread.
const ModelPair& modelPair();

std::vector<int> prompt();
mlx::core::array promptArray();

}  // namespace corlith::test_speculative

// The tiny oracle-checked folders loaded with float32 weights, and the oracle's greedy
// continuation of a fixed prompt (tests/generation/data/greedy_generation.json).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/loading/language_model.h"

namespace corlith::test_generation {

struct GreedyReference {
  std::vector<int> prompt;
  std::vector<int> tokens;  // 32 ids
};
GreedyReference greedyReference(const std::string& folderName);
std::vector<std::string> greedyReferenceNames();

// Loaded once per process on the calling thread (MLX arrays belong to the thread that made them).
std::shared_ptr<LanguageModel> tinyFloatModel(const std::string& folderName);

}  // namespace corlith::test_generation

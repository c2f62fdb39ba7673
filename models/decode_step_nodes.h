// The lazy graph nodes a model's forward builds, by primitive. Each node costs the main thread
// and the CPU stream's thread time whatever it computes, so fewer nodes is a faster step, and a
// fused path that stops applying shows as a higher count.
#pragma once

#include <mlx/array.h>

#include <map>
#include <string>
#include <vector>

namespace corlith {

class LanguageModel;

struct GraphNodeCount {
  int nodes = 0;    // primitives; the outputs of a multi-output primitive count once
  int outputs = 0;  // unevaluated arrays
  std::map<std::string, int> byPrimitive;
};

// The unevaluated graph below `roots` (arrays already computed end the walk).
GraphNodeCount countGraphNodes(std::vector<mlx::core::array> roots);

// Prefills `promptTokens` copies of one token, then counts the graph of the next one-token
// step's argmax and of every cache array the step touched. With `promptGraph`, the prompt's
// own graph instead (its last position's argmax and its caches, as a prompt shorter than a
// chunk runs).
GraphNodeCount decodeStepNodes(LanguageModel& model, int promptTokens, bool promptGraph = false);

}  // namespace corlith

// What a LoRA training run holds at its peak, estimated before the adapters are built, so that
// a run that cannot fit (a rank of 100000, a text of millions of tokens) is refused at once
// instead of growing until the system kills it.
//
//   LoRATrainingShape shape{batchSize, longestText(train, *tokenizer, "training"),
//                          longestText(valid, *tokenizer, "validation"), 2};
//   auto estimate = estimateLoRATrainingMemory(model, configuration, shape);
//   requireLoRATrainingFits(estimate, availableBytes);  // LoRATrainingError::memoryLimitExceeded
//
// The estimate counts what grows with the inputs: the adapter weights with their gradients and
// optimizer state, and the activations a step keeps for its backward pass (every linear layer's
// input and output, the attention scores of every layer, the logits), in float32. It is a rough
// figure: SmolLM2 on 4 texts of 1,000 tokens, 6.3 GiB estimated against a 5.3 GB peak.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/adapters/lora_configuration.h"
#include "runtime/loading/tokenizer.h"

namespace corlith {

class LanguageModel;

// The longest of a set of texts, in tokens as the batches encode them.
struct LongestText {
  int64_t tokens = 0;
  size_t index = 0;  // 0-based, in file order
  std::string set;   // "training", "validation", "test"
  size_t texts = 0;  // in the set
};
LongestText longestText(const std::vector<std::string>& texts, const Tokenizer& tokenizer,
                        const std::string& set);

struct LoRATrainingShape {
  int batchSize = 4;
  LongestText training;          // the longest training text
  LongestText evaluation;        // the longest validation or test text
  int optimizerStateCopies = 2;  // arrays kept per parameter: Adam and AdamW 2, SGD 0
};

struct LoRAMemoryEstimate {
  int rank = 0;
  int64_t adapterParameters = 0;
  double adapterBytes = 0;            // weights, gradients, optimizer state
  double activationBytes = 0;         // the larger of a training step's and an evaluation batch's
  bool activationsOfTraining = true;  // which of the two
  LoRATrainingShape shape;
  double total() const { return adapterBytes + activationBytes; }
};

// Reads the model's blocks and linear layers and runs it once on one token (for the width of
// its logits). The model is not changed.
LoRAMemoryEstimate estimateLoRATrainingMemory(LanguageModel& model,
                                              const LoRAConfiguration& configuration,
                                              const LoRATrainingShape& shape);

// Throws LoRATrainingError::memoryLimitExceeded, naming the larger part, when the estimate
// exceeds `availableBytes`.
void requireLoRATrainingFits(const LoRAMemoryEstimate& estimate, double availableBytes);

}  // namespace corlith

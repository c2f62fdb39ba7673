/*
 * Estimates the peak memory of a training run and refuses one that exceeds the limit. The longest
 * text of each set is measured first, then combined with the widths of the model's linear layers,
 * its head count and its logit width. Adapter storage is added to the larger of the training and
 * evaluation activations. The resulting estimate keeps the shape it was made from, so the refusal
 * can name the text or rank responsible.
 */
#include "runtime/adapters/lora_memory_estimate.h"

#include <mlx/ops.h>

#include <algorithm>
#include <cstdio>

#include "runtime/adapters/lora_training_error.h"
#include "runtime/adapters/model_adapter.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/lora_model.h"
#include "runtime/loading/model_size_check.h"
#include "runtime/nn/linear.h"

namespace corlith {

namespace mx = mlx::core;

namespace {

constexpr double kFloatBytes = 4;

std::string count(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// A batch holds batchSize texts, or the whole set when it is smaller.
size_t textsPerBatch(int batchSize, const LongestText& longest) {
  // A batch size below 1 is raised before the cast, since a negative int would turn into a huge
  // size_t. Batch size 4 over 2 texts gives 2. An empty set gives 1, but its 0 tokens still bring
  // the activations to 0.
  return std::max<size_t>(std::min(static_cast<size_t>(std::max(batchSize, 1)), longest.texts), 1);
}

}  // namespace

LongestText longestText(const std::vector<std::string>& texts, const Tokenizer& tokenizer,
                        const std::string& set) {
  LongestText longest{0, 0, set, texts.size()};
  for (size_t i = 0; i < texts.size(); ++i) {
    auto tokens = static_cast<int64_t>(tokenizer.encode(texts[i]).size());
    // Strictly greater, so the first of several equally long texts is the one reported.
    if (tokens > longest.tokens) longest = {tokens, i, set, texts.size()};
  }
  return longest;
}

LoRAMemoryEstimate estimateLoRATrainingMemory(LanguageModel& model,
                                              const LoRAConfiguration& configuration,
                                              const LoRATrainingShape& shape) {
  LoRAMemoryEstimate e;
  e.rank = configuration.loraParameters.rank;
  e.shape = shape;
  auto* lora = dynamic_cast<LoRAModel*>(&model);
  if (!lora) throw ModelAdapterError::incompatibleModelType();
  const auto blocks = lora->loraLayers();
  const auto keys = configuration.loraParameters.keys.value_or(lora->loraDefaultKeys());
  // A negative numLayers adapts no block and one beyond the block count adapts them all, so the
  // unsigned subtraction in the loop cannot wrap.
  const size_t adapted =
      std::min(blocks.size(), static_cast<size_t>(std::max(configuration.numLayers, 0)));
  const double rank = e.rank;
  const bool dora = configuration.fineTuneType == LoRAConfiguration::FineTuneType::dora;

  // Per block: the widths of its linear layers' inputs and outputs, which a step keeps for the
  // backward pass, and what the adapters add (their parameters, the rank-wide product, the
  // input copy dropout makes).
  double adaptedWidths = 0, widestBlock = 0, adapterActivations = 0, parameters = 0;
  for (size_t b = 0; b < blocks.size(); ++b) {
    // The adapted blocks are the last ones: with 30 blocks and 16 adapted, indices 14 to 29.
    const bool isAdapted = b >= blocks.size() - adapted;
    double widths = 0;
    for (const auto& [path, module] : blocks[b]->namedModules()) {
      auto linear = std::dynamic_pointer_cast<nn::Linear>(module);
      if (!linear) continue;
      const double in = linear->inputDims(), out = linear->outputDims();
      widths += in + out;
      // Tested after the widths are added, because linear layers without an adapter also count
      // towards their block's activations.
      if (!isAdapted || std::find(keys.begin(), keys.end(), path) == keys.end()) continue;
      // The factors hold in × rank and rank × out values: rank 8 on a 576 to 576 layer gives 8 ×
      // 1152 = 9216, and DoRA adds 576 more.
      parameters += rank * (in + out) + (dora ? out : 0);
      adapterActivations += rank + (configuration.loraParameters.dropout > 0 ? in : 0);
    }
    widestBlock = std::max(widestBlock, widths);
    if (isAdapted) adaptedWidths += widths;
  }
  // Starts at 1 so that a model reporting no head counts is still charged for one set of attention
  // scores.
  double heads = 1;
  if (auto* provider = dynamic_cast<KVCacheDimensionProvider*>(&model))
    for (int h : provider->kvHeads()) heads = std::max(heads, static_cast<double>(h));
  // The width of the logits, from the shape of one token's output (nothing is evaluated).
  auto logits = model.callAsFunction(mx::zeros({1, 1}, mx::int32), KVCacheList{});
  const double vocabulary = logits.shape().back();

  e.adapterParameters = static_cast<int64_t>(parameters);
  // The 2.0 stands for the weights and their gradients. With two optimizer copies a parameter
  // costs 4 × 4 = 16 bytes.
  e.adapterBytes = parameters * kFloatBytes * (2.0 + shape.optimizerStateCopies);

  auto activations = [&](const LongestText& longest, double keptWidths, double keptBlocks,
                         double logitCopies) {
    const double batch = static_cast<double>(textsPerBatch(shape.batchSize, longest));
    const double tokens = static_cast<double>(longest.tokens);
    const double positions = batch * tokens;
    // Quadratic in the text length: 4 texts of 1,000 tokens with 3 heads give 4 × 3 × 1,000,000 ×
    // 2 = 24 million values for each kept block, or 96 MB.
    const double scores = batch * heads * tokens * tokens * 2;  // scores and probabilities
    return kFloatBytes *
           (positions * (keptWidths + vocabulary * logitCopies) + scores * keptBlocks);
  };
  // Training keeps every adapted block's activations (blocks below pass theirs on), one more
  // block's in flight, and the logits with their softmax and gradient.
  const double training =
      activations(shape.training, adaptedWidths + widestBlock + adapterActivations,
                  static_cast<double>(adapted) + 1, 3);
  // Evaluation has no backward pass, so it is charged for one block at a time, the widest, and for
  // fewer logit copies.
  const double evaluation = activations(shape.evaluation, widestBlock, 1, 2);
  // The two phases take turns, so the peak is the larger figure and not their sum. A tie is put
  // down to training.
  e.activationsOfTraining = training >= evaluation;
  e.activationBytes = std::max(training, evaluation);
  return e;
}

void requireLoRATrainingFits(const LoRAMemoryEstimate& e, double availableBytes) {
  if (e.total() <= availableBytes) return;
  std::string part;
  if (e.adapterBytes >= e.activationBytes) {
    part = "the adapters of rank " + std::to_string(e.rank) + " (" + count(e.adapterParameters) +
           " parameters) take " + formatBytes(e.adapterBytes) +
           " with their gradients and optimizer state";
  } else {
    const auto& text = e.activationsOfTraining ? e.shape.training : e.shape.evaluation;
    // Uses the same clamping as the estimate, so the message gives the batch that was really
    // counted, not the configured size.
    const size_t texts = textsPerBatch(e.shape.batchSize, text);
    part = std::string(e.activationsOfTraining ? "a training" : "an evaluation") + " batch of " +
           std::to_string(texts) + (texts == 1 ? " text" : " texts") + " of up to " +
           std::to_string(text.tokens) + " tokens (the longest is " + text.set + " text " +
           std::to_string(text.index + 1) + ") takes " + formatBytes(e.activationBytes) +
           " of activations";
  }
  throw LoRATrainingError::memoryLimitExceeded(e.total(), availableBytes, part);
}

}  // namespace corlith

/*
 * Measures a model's memory by running a real prefill and reading MLX's counters around it. The
 * `tune` forms that take a context turn a token count or a user input into an `LMInput` and hand
 * it to the first form, which does the measuring through `prefillOnly`. The order there matters:
 * the peak is reset before the prefill and read only after the caches are evaluated.
 */
#include "runtime/generation/wired_memory_measurement.h"

#include <mlx/memory.h>
#include <mlx/mlx.h>

#include <algorithm>

#include "runtime/cache/config/kv_cache_plan_resolution.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/loading/model_context.h"
#include "runtime/loading/tokenizer.h"

namespace corlith {

namespace mx = mlx::core;

// Each part is clamped on its own, so a negative one cannot cancel bytes of another. The peak is
// not added, because the workspace is already derived from it.
int64_t WiredMemoryMeasurement::totalBytes() const {
  return std::max<int64_t>(weightBytes, 0) + std::max<int64_t>(kvBytes, 0) +
         std::max<int64_t>(workspaceBytes, 0);
}

namespace WiredMemoryUtils {

std::vector<int> makeTokenIds(int64_t count, const Tokenizer& tokenizer,
                              const std::string& seedText) {
  std::vector<int> ids;
  if (count < 1) return ids;
  int filler = tokenizer.eosTokenId().value_or(tokenizer.unknownTokenId().value_or(0));
  std::string text = seedText;
  // The text grows by one seed per round and is encoded whole, so ids pile up quickly: if one seed
  // gives 3 ids and repeats scale evenly, 10 ids take rounds of 3, 6 and 9, then a cut from 18. A
  // text that encodes to nothing adds one filler, so the loop still ends.
  while (true) {
    auto encoded = tokenizer.encode(text);
    if (encoded.empty())
      ids.push_back(filler);
    else
      ids.insert(ids.end(), encoded.begin(), encoded.end());
    if (static_cast<int64_t>(ids.size()) >= count) {
      ids.resize(static_cast<size_t>(count));
      return ids;
    }
    text += seedText;
  }
}

KVCacheList prefillOnly(const LMInput& input, LanguageModel& model,
                        const GenerateParameters& parameters) {
  KVCachePlan plan = kvCachePlan(parameters);
  KVCacheList caches = model.newCache(&parameters);
  if (!plan.isDisabled()) plan.validated(caches);
  PrepareResult result = model.prepare(input, caches, std::nullopt, parameters.prefill);
  // MLX is lazy: without the evaluation in either branch the forward pass might not have run when
  // the caller reads the peak.
  if (result.isLogits()) {
    mx::eval(result.logits().logits);
  } else {
    const LMInput::Text& tail = result.tokens();
    LMInput::Text batched(mx::expand_dims(tail.tokens, 0));
    // As the token iterator runs the tail: the last position's logits only.
    LMOutput out = model.lastPositionLogits(batched, caches, std::nullopt);
    mx::eval(out.logits);
  }
  if (!plan.isDisabled()) plan.applyAndValidate(caches);
  return caches;
}

WiredMemoryMeasurement tune(const LMInput& input, LanguageModel& model,
                            const GenerateParameters& parameters, bool resetPeakMemory) {
  WiredMemoryMeasurement m;
  for (const auto& [name, array] : model.parameters())
    m.weightBytes += static_cast<int64_t>(array.nbytes());
  int64_t startActive = static_cast<int64_t>(mx::get_active_memory());
  if (resetPeakMemory) mx::reset_peak_memory();
  KVCacheList caches = prefillOnly(input, model, parameters);
  std::vector<mx::array> state;
  for (const auto& c : caches)
    for (auto& a : c->state()) state.push_back(a);
  // Cache arrays can still be unevaluated here; computing them now lets the peak read below
  // include them.
  if (!state.empty()) mx::eval(state);
  for (const auto& a : state) m.kvBytes += static_cast<int64_t>(a.nbytes());
  m.peakActiveBytes = std::max(static_cast<int64_t>(mx::get_peak_memory()), startActive);
  // The workspace is what the peak holds beyond weights and caches: a peak of 10 GiB with 7 of
  // weights and 1 of caches leaves 2. It stops at 0 when the peak is below their sum.
  m.workspaceBytes = std::max<int64_t>(m.peakActiveBytes - m.weightBytes - m.kvBytes, 0);
  m.tokenCount = static_cast<int64_t>(input.text.tokens.size());
  m.prefillStepSize = std::max<int64_t>(parameters.prefill.stepSize.value_or(512), 1);
  return m;
}

WiredMemoryMeasurement tune(const ModelContext& context, int64_t tokenCount,
                            const GenerateParameters& parameters, const std::string& seedText,
                            bool resetPeakMemory) {
  auto ids = makeTokenIds(tokenCount, *context.tokenizer, seedText);
  mx::array tokens = mx::array(ids.data(), {static_cast<int>(ids.size())}, mx::int32);
  WiredMemoryMeasurement m = tune(LMInput(tokens), *context.model, parameters, resetPeakMemory);
  m.tokenCount = std::max<int64_t>(tokenCount, 0);
  return m;
}

WiredMemoryMeasurement tune(const UserInput& userInput, const ModelContext& context,
                            const GenerateParameters& parameters, bool resetPeakMemory) {
  LMInput input = context.processor->prepare(userInput);
  return tune(input, *context.model, parameters, resetPeakMemory);
}

}  // namespace WiredMemoryUtils

}  // namespace corlith

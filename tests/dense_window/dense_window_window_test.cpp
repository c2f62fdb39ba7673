// Mixed stacks past their window: 12 tokens through the model's own caches (one at a time, or
// with a 3-token call after the rotating caches have wrapped) give the no-cache full forward's
// logits at every position, whatever kind layer 0 is and however the layer list spells the
// kinds; and with a maximum KV size below the window, an all-sliding stack behaves as one whose
// window is that size, multi-token calls included.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>

#include "../models/tiny_folders.h"
#include "models/llm_model.h"
#include "platform/json/json.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/generation/generate_parameters.h"
#include "window_models.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_window::build;

const std::vector<int> kTokens = {5, 17, 3, 60, 22, 9, 41, 33, 7, 58, 12, 30};

// The logits of every position, fed through the model's own caches in calls of `chunks` tokens.
mx::array stepped(LLMModel& model, const std::vector<int>& chunks,
                  const GenerateParameters* parameters) {
  auto cache = model.newCache(parameters);
  std::vector<mx::array> rows;
  size_t at = 0;
  for (int n : chunks) {
    auto ids = mx::array(kTokens.data() + at, {1, n}, mx::int32);
    rows.push_back(mx::squeeze(model.callAsFunction(ids, cache), 0));
    at += n;
  }
  EXPECT_EQ(at, kTokens.size());
  EXPECT_EQ(cache[0]->offset(), static_cast<int>(kTokens.size()));
  return mx::concatenate(rows, 0);
}

mx::array fullForward(LLMModel& model) {
  return mx::squeeze(model.callAsFunction(mx::array(kTokens.data(), {1, 12}, mx::int32), {}), 0);
}

const std::vector<int> kOneByOne(12, 1);
const std::vector<int> kChunkAfterWrap = {1, 1, 1, 1, 1, 1, 3, 1, 1, 1};

struct MixedCase {
  std::string name, type, changes;
  friend std::ostream& operator<<(std::ostream& out, const MixedCase& c) { return out << c.name; }
};

class MixedStackPastTheWindow : public ::testing::TestWithParam<MixedCase> {};

TEST_P(MixedStackPastTheWindow, CachedStepsEqualTheFullForward) {
  auto model = build(GetParam().type, GetParam().changes);
  auto full = fullForward(*model);
  for (const auto& chunks : {kOneByOne, kChunkAfterWrap})
    EXPECT_LT(test_models::maxAbsDifference(stepped(*model, chunks, nullptr), full), 1e-4f)
        << chunks.size() << " calls";
}

INSTANTIATE_TEST_SUITE_P(
    Families, MixedStackPastTheWindow,
    ::testing::Values(
        MixedCase{"olmo3_default_layers", "olmo3", "{}"},
        // No exact "sliding_attention": the "global" layers are sliding ones, and their mask
        // must come from their own rotating cache, not from layer 0's full one.
        MixedCase{"olmo3_global_spelling", "olmo3",
                  R"({"layer_types":["full_attention","global","global","full_attention",
                    "global","global","global","full_attention"]})"},
        MixedCase{"olmo3_sliding_first", "olmo3",
                  R"({"layer_types":["sliding_attention","full_attention","global",
                    "full_attention","sliding_attention","sliding_attention","full_attention",
                    "sliding_attention"]})"},
        MixedCase{"mistral3_mixed", "mistral3", "{}"},
        // No exact "full_attention": the "global" layers are full ones, layer 0 is sliding.
        MixedCase{"mistral3_global_spelling", "mistral3",
                  R"({"layer_types":["sliding_attention","global","sliding_attention","global",
                    "sliding_attention","global","global","sliding_attention"]})"},
        MixedCase{"exaone4_lllg", "exaone4", "{}"},
        MixedCase{"exaone4_global_first", "exaone4", R"({"sliding_window_pattern":"GLL"})"}),
    [](const auto& info) { return info.param.name; });

TEST(MixedStackPastTheWindow, BoundedCachesAboveTheTokenCountChangeNothing) {
  // A maximum KV size below the window (64) but above the 12 tokens: rotating caches of 32 on
  // every layer, local and global.
  auto model = build("exaone4", R"({"sliding_window":64})");
  GenerateParameters parameters;
  parameters.maxKVSize = 32;
  EXPECT_LT(test_models::maxAbsDifference(stepped(*model, kChunkAfterWrap, &parameters),
                                          fullForward(*model)),
            1e-4f);
  auto caches = model->newCache(&parameters);
  for (const auto& cache : caches) EXPECT_EQ(cache->maxSize(), 32);
}

struct BoundedCase {
  std::string type, allSliding;
  friend std::ostream& operator<<(std::ostream& out, const BoundedCase& c) { return out << c.type; }
};

class WindowAboveTheMaximumKVSize : public ::testing::TestWithParam<BoundedCase> {};

TEST_P(WindowAboveTheMaximumKVSize, BehavesAsAWindowOfThatSize) {
  const auto& c = GetParam();
  auto changes = parseJSON(c.allSliding);
  JSONObject windowed = changes.asObject();
  windowed.set("sliding_window", 6);
  auto wide = build(c.type, writeJSON(windowed));
  windowed.set("sliding_window", 3);
  auto narrow = build(c.type, writeJSON(windowed));
  narrow->update(wide->parameterMap());
  GenerateParameters parameters;
  parameters.maxKVSize = 3;
  auto reference = fullForward(*narrow);
  ASSERT_GT(test_models::maxAbsDifference(fullForward(*wide), reference), 1e-3f);
  for (const auto& chunks : {kOneByOne, std::vector<int>{5, 1, 1, 4, 1}})
    EXPECT_LT(test_models::maxAbsDifference(stepped(*wide, chunks, &parameters), reference), 1e-4f)
        << chunks.size() << " calls";
}

INSTANTIATE_TEST_SUITE_P(
    Families, WindowAboveTheMaximumKVSize,
    ::testing::Values(
        BoundedCase{"olmo3", R"({"layer_types":["sliding_attention","sliding_attention",
          "sliding_attention","sliding_attention","sliding_attention","sliding_attention",
          "sliding_attention","sliding_attention"]})"},
        BoundedCase{"mistral3", R"({"layer_types":["sliding_attention","sliding_attention",
          "sliding_attention","sliding_attention","sliding_attention","sliding_attention",
          "sliding_attention","sliding_attention"]})"},
        BoundedCase{"exaone4", R"({"sliding_window_pattern":"L"})"}),
    [](const auto& info) { return info.param.type; });

}  // namespace
}  // namespace corlith

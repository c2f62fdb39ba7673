// The tiny MiMo-V2-Flash folders (tests/mimo/data, written by scripts/oracle/tiny_mimo.py): 4-bit
// per-expert, bfloat16 stacked with shared experts and sinks on both kinds, block-scaled 8-bit
// with a dropped "model.mtp" module; each against the oracle's logits and decoded through its
// caches, and an affine KV-cache request over full layers that carry sinks.
#include <gtest/gtest.h>
#include <mlx/io.h>
#include <mlx/ops.h>
#include <mlx/random.h>

#include <filesystem>
#include <limits>

#include "../mla/mla_folders.h"
#include "models/moe/mimo_v2_flash.h"
#include "models/text_model_loading.h"
#include "models/tiny_folders.h"
#include "runtime/cache/config/kv_cache_storage.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "runtime/generation/token_iterator.h"

namespace corlith::mimov2 {
namespace {

namespace mx = mlx::core;
namespace fs = std::filesystem;
using test_mla::maxAbsDifference;

const std::vector<std::string> kFolders = {"mimo_per_expert_q4", "mimo_stacked_shared",
                                           "mimo_fp8_mtp"};

fs::path folder(const std::string& name) {
  return fs::path(CORLITH_SOURCE_DIR) / "tests/mimo/data" / name;
}

test_mla::Reference reference(const std::string& name) {
  auto [arrays, _] = mx::load_safetensors((folder(name) / "reference_logits.safetensors").string());
  return {mx::expand_dims(arrays.at("prompt"), 0), arrays.at("logits")};
}

MiMoV2FlashModel& mimo(const LoadedTextModel& loaded) {
  return dynamic_cast<MiMoV2FlashModel&>(*loaded.model);
}

TEST(MiMoV2FlashOracle, FoldersMatchTheOracleAndDecodeLikeTheFullForward) {
  for (const auto& name : kFolders) {
    SCOPED_TRACE(name);
    auto ref = reference(name);
    auto loaded = loadTextModel(folder(name));
    auto& model = mimo(loaded);
    auto logits = model.callAsFunction(ref.prompt, {});
    ASSERT_EQ(logits.shape(), (mx::Shape{1, 16, 256}));
    EXPECT_LT(maxAbsDifference(mx::take(logits, 0, 0), ref.logits), 1e-4f);
    test_mla::expectPrefillThenDecodeEqualsFullForward(model, ref.prompt);
  }
}

TEST(MiMoV2FlashOracle, LoadedFormsAreTheFamilysOwn) {
  // 8-bit codes come out as float32 values, the "model.mtp" module is gone (or loading would
  // have refused its keys), per-expert tensors are stacked and the 4-bit ones stay packed.
  auto fp8 = loadTextModel(folder("mimo_fp8_mtp"));
  auto fp8Weights = fp8.model->parameterMap();
  EXPECT_EQ(fp8Weights.at("model.layers.0.self_attn.q_proj.weight").dtype(), mx::float32);
  EXPECT_EQ(fp8Weights.at("model.layers.1.mlp.switch_mlp.up_proj.weight").shape(),
            (mx::Shape{8, 32, 64}));
  auto q4 = loadTextModel(folder("mimo_per_expert_q4"));
  auto q4Weights = q4.model->parameterMap();
  EXPECT_EQ(q4Weights.at("model.layers.1.mlp.switch_mlp.gate_proj.weight").dtype(), mx::uint32);
  EXPECT_EQ(q4Weights.count("model.layers.1.mlp.switch_mlp.gate_proj.scales"), 1u);
}

TEST(MiMoV2FlashOracle, WindowOfThreeDecodesTwelveTokensOneByOne) {
  const std::string name = "mimo_per_expert_q4";  // pattern [0, 1, 1, 1], window 3
  auto ref = reference(name);
  auto loaded = loadTextModel(folder(name));
  auto& model = mimo(loaded);
  ASSERT_EQ(model.configuration.slidingWindowSize, 3);
  auto prompt = mx::slice(ref.prompt, {0, 0}, {1, 12});
  auto full = mx::take(model.callAsFunction(prompt, {}), 0, 0);
  auto caches = model.newCache(nullptr);
  ASSERT_TRUE(dynamic_cast<KVCacheSimple*>(caches[0].get()));
  ASSERT_TRUE(dynamic_cast<RotatingKVCache*>(caches[1].get()));
  // The steps' 4-bit products round their activations, the prompt's do not.
  for (int t = 0; t < 12; ++t) {
    auto step = model.callAsFunction(mx::slice(prompt, {0, t}, {1, t + 1}), caches);
    EXPECT_LT(maxAbsDifference(mx::reshape(step, {-1}), mx::take(full, t, 0)),
              test_models::kDecodePathTolerance)
        << "step " << t;
  }
}

std::vector<int> generate(const LoadedTextModel& loaded, const mx::array& prompt,
                          const GenerateParameters& parameters, KVCacheList* caches = nullptr) {
  TokenIterator iterator(LMInput(mx::take(prompt, 0, 0)), loaded.model, std::nullopt, std::nullopt,
                         parameters);
  std::vector<int> tokens;
  while (auto token = iterator.next()) tokens.push_back(*token);
  if (caches) *caches = iterator.cacheStorage()->cache();
  return tokens;
}

// Its full layer (index 1) carries sink logits; the engine's affine switch makes its cache a
// QuantizedKVCache, which the sink layer attends over with its sinks.
TEST(MiMoV2FlashOracle, AffineKVCacheRequestGeneratesWithSinksOverQuantizedFullLayers) {
  const std::string name = "mimo_stacked_shared";
  auto loaded = loadTextModel(folder(name));
  auto ref = reference(name);
  auto& model = mimo(loaded);
  auto& full = dynamic_cast<MiMoV2FlashAttention&>(*model.model->layers[1]->selfAttn);
  ASSERT_FALSE(full.isSlidingWindow);
  ASSERT_TRUE(full.hasSinks);

  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 6;
  parameters.kvBits = 8;
  parameters.kvGroupSize = 32;
  parameters.quantizedKVStart = 0;
  KVCacheList caches;
  auto tokens = generate(loaded, ref.prompt, parameters, &caches);
  EXPECT_EQ(tokens.size(), 6u);
  EXPECT_TRUE(dynamic_cast<QuantizedKVCache*>(caches[1].get())) << caches[1]->typeName();
  GenerateParameters plain = parameters;
  plain.kvBits.reset();
  EXPECT_EQ(tokens, generate(loaded, ref.prompt, plain));

  // The full layer itself over a quantized cache stays within the quantization error of the
  // plain cache, far closer than it would be without its sinks (made strong here: with small
  // inputs each sink takes more than half of its row).
  full.attentionSinkBias = mx::full({4}, 2.0f);
  mx::random::seed(9);
  auto x = mx::multiply(mx::random::normal({1, 6, 64}), mx::array(0.05f));
  auto attend = [&](KVCache* cache) { return full(x, AttentionMaskMode::causal(), cache); };
  KVCacheSimple plainCache;
  QuantizedKVCache quantizedCache(32, 8, QuantizationMode::affine),
      noSinkCache(32, 8, QuantizationMode::affine);
  auto plainOut = attend(&plainCache), quantizedOut = attend(&quantizedCache);
  full.hasSinks = false;
  auto noSinkOut = attend(&noSinkCache);
  full.hasSinks = true;
  float quantizationError = maxAbsDifference(quantizedOut, plainOut);
  EXPECT_GT(maxAbsDifference(noSinkOut, plainOut), 5 * quantizationError);
}

}  // namespace
}  // namespace corlith::mimov2

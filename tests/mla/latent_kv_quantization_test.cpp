// GLM-4 MoE Lite under an affine KV-cache request: its single latent head (keys C + R wide,
// values C) is quantized once the prompt is in, and decoding attends over the packed latent,
// never refusing the cache.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "mla_folders.h"
#include "models/text_model_loading.h"
#include "runtime/cache/config/kv_cache_storage.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/generation/token_iterator.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

const char* kFolder = "glm4_moe_lite_quantized_kv_b";

TEST(LatentKVQuantization, AffineRequestGeneratesOverQuantizedLatentCaches) {
  auto loaded = loadTextModel(test_mla::folder(kFolder));
  auto ref = test_mla::reference(kFolder);
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 6;
  parameters.kvBits = 8;
  parameters.kvGroupSize = 32;
  parameters.quantizedKVStart = 0;
  TokenIterator iterator(LMInput(mx::take(ref.prompt, 0, 0)), loaded.model, std::nullopt,
                         std::nullopt, parameters);
  std::vector<int> tokens;
  while (auto token = iterator.next()) tokens.push_back(*token);
  EXPECT_EQ(tokens.size(), 6u);
  for (const auto& cache : iterator.cacheStorage()->cache()) {
    auto* quantized = dynamic_cast<QuantizedKVCache*>(cache.get());
    ASSERT_TRUE(quantized) << cache->typeName();
    EXPECT_GE(quantized->offset(), 16 + 5);  // the iterator computes one token ahead
  }

  // The same tokens through a plain cache: 8-bit latents change the logits only a little.
  GenerateParameters plain = parameters;
  plain.kvBits.reset();
  TokenIterator reference(LMInput(mx::take(ref.prompt, 0, 0)), loaded.model, std::nullopt,
                          std::nullopt, plain);
  std::vector<int> plainTokens;
  while (auto token = reference.next()) plainTokens.push_back(*token);
  EXPECT_EQ(tokens, plainTokens);
}

TEST(LatentKVQuantization, QuantizedLatentStepStaysCloseToTheFullPrecisionStep) {
  auto loaded = loadTextModel(test_mla::folder(kFolder));
  auto ref = test_mla::reference(kFolder);
  auto head = mx::slice(ref.prompt, {0, 0}, {1, 15});
  auto next = mx::slice(ref.prompt, {0, 15}, {1, 16});
  auto cache = loaded.model->newCache(nullptr);
  loaded.model->callAsFunction(head, cache);
  // One latent head whatever num_key_value_heads says: keys C + R = 64 wide, values C = 32.
  auto state = cache[0]->state();
  EXPECT_EQ(state[0].shape(), (mx::Shape{1, 1, 15, 64}));
  EXPECT_EQ(state[1].shape(), (mx::Shape{1, 1, 15, 32}));
  KVCacheList quantized;
  for (const auto& c : cache)
    quantized.push_back(dynamic_cast<KVCacheSimple&>(*c).toQuantized(32, 8));
  auto step = loaded.model->callAsFunction(next, quantized);
  auto expected = mx::take(ref.logits, 15, 0);
  EXPECT_LT(test_mla::maxAbsDifference(mx::take(mx::take(step, 0, 0), 0, 0), expected), 0.05f);
}

}  // namespace
}  // namespace corlith

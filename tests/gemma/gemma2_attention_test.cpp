// Gemma 2's step-by-step attention (against the fused kernel where no cap applies), its score
// and logit caps, and the mask its layers share.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>

#include "models/gemma/gemma2.h"
#include "runtime/cache/attention_mask.h"
#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/cache/rotating_kv_cache.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

TEST(Gemma2Attention, WithoutAnActiveCapItEqualsTheFusedKernel) {
  mx::random::seed(3);
  for (int heads : {2, 4}) {  // one key/value head per query head, and grouped heads
    auto q = mx::random::normal({1, heads, 5, 8});
    auto k = mx::random::normal({1, 2, 5, 8});
    auto v = mx::random::normal({1, 2, 5, 8});
    const float scale = 0.35f;
    auto mask = AttentionMaskMode::array(createCausalMask(5, 0));
    // A cap far above every score leaves the scores as they are.
    auto stepwise = gemma::softCappedAttention(q, k, v, scale, 1e6f, mask);
    auto fused = fusedAttention(q, k, v, scale, mask);
    ASSERT_EQ(stepwise.shape(), fused.shape());
    EXPECT_TRUE(mx::allclose(stepwise, fused, 1e-5, 1e-5).item<bool>()) << heads;
    EXPECT_TRUE(
        mx::allclose(gemma::softCappedAttention(q, k, v, scale, 1e6f, AttentionMaskMode::none()),
                     fusedAttention(q, k, v, scale, AttentionMaskMode::none()), 1e-5, 1e-5)
            .item<bool>());
  }
}

TEST(Gemma2Attention, ARawScoreOf1000UnderCap50CountsAs50) {
  // One query, two keys: raw scores 1000 and 0. The second key's weight is e^-(s1 - s2), so its
  // log gives the capped first score.
  auto q = mx::reshape(mx::array({1000.0f, 0.0f}), {1, 1, 1, 2});
  auto k = mx::reshape(mx::array({1.0f, 0.0f, 0.0f, 0.0f}), {1, 1, 2, 2});
  auto v = mx::reshape(mx::array({0.0f, 0.0f, 1.0f, 0.0f}), {1, 1, 2, 2});
  auto out = gemma::softCappedAttention(q, k, v, 1.0f, 50.0f, AttentionMaskMode::none());
  float weight = mx::take(mx::flatten(out), 0).item<float>();
  ASSERT_GT(weight, 0.0f);
  EXPECT_NEAR(-std::log(weight), 50.0f, 1e-3f);
}

Gemma2Configuration tinyGemma2Configuration() {
  Gemma2Configuration c;
  c.hiddenSize = 32;
  c.hiddenLayers = 1;
  c.intermediateSize = 32;
  c.attentionHeads = 2;
  c.headDimensions = 32;
  c.rmsNormEps = 1e-6f;
  c.vocabularySize = 16;
  c.kvHeads = 1;
  return c;
}

TEST(Gemma2Model, LogitsStayWithinTheFinalCap) {
  Gemma2Model model(tinyGemma2Configuration());
  // Huge embedding rows make the raw logits far larger than 30.
  model.model->embedTokens->weight = mx::multiply(mx::random::normal({16, 32}), mx::array(100.0f));
  auto logits = model.callAsFunction(mx::array({1, 2, 3, 4}, {1, 4}), {});
  float peak = mx::max(mx::abs(logits)).item<float>();
  EXPECT_LE(peak, 30.0f);
  EXPECT_GT(peak, 29.0f);
}

// The capped scores need plain keys; over a quantized cache (a request's KV quantization) the
// layers attend over the dequantized keys and values instead of stopping the process.
TEST(Gemma2Model, AttendsOverAQuantizedCache) {
  mx::random::seed(5);
  Gemma2Model model(tinyGemma2Configuration());
  WeightMap weights;
  for (const auto& [key, p] : model.parameterMap())
    weights.emplace(key, mx::multiply(mx::random::normal(p.shape()), mx::array(0.2f)));
  model.update(weights);
  auto tokens = mx::array({1, 5, 2, 9, 3, 7, 4, 8}, {1, 8});
  auto plain = model.callAsFunction(tokens, model.newCache(nullptr));
  KVCacheList cache{std::make_shared<QuantizedKVCache>(32, 8, QuantizationMode::affine)};
  auto prompt = model.callAsFunction(mx::slice(tokens, {0, 0}, {1, 6}), cache);
  auto next = model.callAsFunction(mx::slice(tokens, {0, 6}, {1, 7}), cache);
  auto last = model.callAsFunction(mx::slice(tokens, {0, 7}, {1, 8}), cache);
  auto stepped = mx::concatenate({prompt, next, last}, 1);
  EXPECT_EQ(cache[0]->offset(), 8);
  EXPECT_TRUE(mx::allclose(stepped, plain, 0.0, 0.05).item<bool>());
  EXPECT_FALSE(mx::array_equal(stepped, plain).item<bool>());  // the quantized keys were used
}

TEST(Gemma2Mask, CausalArrayAtTheCacheOffsetOrTheBoundedCachesOwn) {
  auto tokens = [](int n) { return mx::zeros({1, n}, mx::int32); };
  EXPECT_TRUE(gemma2AttentionMask(tokens(1), {}).isNone());

  auto simple = std::make_shared<KVCacheSimple>();
  simple->update(mx::zeros({1, 1, 5, 4}), mx::zeros({1, 1, 5, 4}));
  auto mask = gemma2AttentionMask(tokens(3), {simple});
  ASSERT_TRUE(mask.isArray());
  auto m = mask.maskArray();
  EXPECT_EQ(m.shape(), (mx::Shape{3, 8}));
  EXPECT_EQ(m.dtype(), mx::bool_);
  EXPECT_TRUE(mx::array_equal(m, createCausalMask(3, 5)).item<bool>());
  EXPECT_TRUE(gemma2AttentionMask(tokens(1), {simple}).isNone());

  // A wrapped ring of 4 returns its 3 earlier keys plus the new ones.
  auto ring = std::make_shared<RotatingKVCache>(4, 0);
  ring->update(mx::zeros({1, 1, 6, 4}), mx::zeros({1, 1, 6, 4}));
  auto bounded = gemma2AttentionMask(tokens(2), {ring});
  ASSERT_TRUE(bounded.isArray());
  EXPECT_EQ(bounded.maskArray().shape(), (mx::Shape{2, 5}));
  auto [keys, values] = ring->update(mx::zeros({1, 1, 2, 4}), mx::zeros({1, 1, 2, 4}));
  EXPECT_EQ(keys.shape(2), 5);
}

}  // namespace
}  // namespace corlith

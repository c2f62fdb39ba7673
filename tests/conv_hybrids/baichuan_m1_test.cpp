// Baichuan-M1: the required keys, per-layer head counts and caches, the head normalisation
// at load, the key/value convolution's edge taps, and generation under an affine KV request.
#include "models/hybrid/baichuan_m1.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "models/tiny_folders.h"
#include "runtime/cache/cache_list.h"
#include "runtime/cache/config/kv_cache_storage.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "runtime/generation/token_iterator.h"
#include "runtime/loading/model_factory_error.h"

namespace corlith::baichuan_m1_test {
namespace {

namespace mx = mlx::core;

// Extra keys are appended after the defaults, so a repeated key appears twice in the JSON; the
// tests rely on the last one winning.
std::string config(const std::string& extra = "") {
  return R"({"vocab_size":256,"hidden_size":64,"intermediate_size":96,"num_hidden_layers":4,
    "num_attention_heads":4,"num_key_value_heads":2,"rope_theta":10000.0,"sliding_window":4,
    "sliding_window_layers":[1,3],"conv_window":2,"rms_norm_eps":1e-6,"tie_word_embeddings":false)" +
         extra + "}";
}

// Going through the registry covers the model type's registration too; the cast gives access to
// layers and attention fields.
std::shared_ptr<BaichuanM1Model> build(const std::string& json) {
  auto model = std::dynamic_pointer_cast<BaichuanM1Model>(
      LLMTypeRegistry::shared()->createModel(json, "baichuan_m1"));
  EXPECT_TRUE(model);
  return model;
}

// Returns the error message for the caller to search. If the configuration is accepted, a failure
// is recorded and the empty result makes the caller's search fail as well.
std::string expectRefused(const std::string& json) {
  try {
    createTextModel(json, "baichuan_m1", "org/m", *LLMTypeRegistry::shared());
    ADD_FAILURE() << "accepted";
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.caseName(), "configurationDecodingError");
    return e.message();
  }
  return "";
}

TEST(BaichuanM1Configuration, RequiredKeysAndLimits) {
  std::string untied = config();
  // The 28 characters include the leading comma, so the remaining text is still valid JSON.
  untied.replace(untied.find(R"(,"tie_word_embeddings":false)"), 28, "");
  EXPECT_NE(expectRefused(untied).find("tie_word_embeddings"), std::string::npos);
  // Besides values that are too small, two rows break divisibility: a hidden size of 64 does not
  // split into 6 heads, nor do 4 heads into 3 key/value heads.
  for (const auto& [extra, key] : std::vector<std::pair<std::string, std::string>>{
           {R"(,"conv_window":1)", "conv_window"},
           {R"(,"num_attention_heads":0)", "num_attention_heads"},
           {R"(,"num_attention_heads":6)", "num_attention_heads"},
           {R"(,"sliding_window":0)", "sliding_window"},
           {R"(,"num_swa_key_value_heads":3)", "num_swa_key_value_heads"},
       }) {
    SCOPED_TRACE(extra);
    auto message = expectRefused(config(extra));
    // The quotes matter: 'sliding_window' with its closing quote cannot be satisfied by a message
    // about 'sliding_window_layers'.
    EXPECT_NE(message.find("'" + key + "'"), std::string::npos) << message;
  }
}

TEST(BaichuanM1Configuration, SlidingLayersTakeTheirOwnHeadsAndRotatingCaches) {
  auto model =
      build(R"({"vocab_size":256,"hidden_size":2048,"intermediate_size":64,"num_hidden_layers":4,
    "num_attention_heads":16,"num_key_value_heads":4,"rope_theta":10000.0,"sliding_window":8,
    "sliding_window_layers":[1,3],"conv_window":2,"rms_norm_eps":1e-6,"tie_word_embeddings":true,
    "num_swa_attention_heads":8,"num_swa_key_value_heads":2})");
  for (int i = 0; i < 4; ++i) {
    const auto& attention = *model->model->layers[i]->attention;
    const bool sliding = i == 1 || i == 3;
    EXPECT_EQ(attention.numHeads, sliding ? 8 : 16);
    EXPECT_EQ(attention.headDim, sliding ? 256 : 128);
    EXPECT_EQ(attention.numKVHeads, sliding ? 2 : 4);
    // There is one pair of taps per key/value head, so the parameter's shape follows the layer's
    // own head count.
    EXPECT_EQ(attention.convK.shape(), (mx::Shape{1, 1, sliding ? 2 : 4, 1, 2}));
  }
  // kvHeads reports the full-attention count for each layer, even for the sliding ones that use 2.
  EXPECT_EQ(model->kvHeads(), (std::vector<int>{4, 4, 4, 4}));
  EXPECT_FALSE(model->lmHead);
  auto caches = model->newCache(nullptr);
  ASSERT_EQ(caches.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    auto& list = dynamic_cast<CacheList&>(*caches[i]);
    // Every layer's list has a MambaCache first and the key/value cache second; only the second
    // one differs between sliding and full layers.
    EXPECT_TRUE(dynamic_cast<MambaCache*>(list[0].get()));
    EXPECT_EQ(dynamic_cast<RotatingKVCache*>(list[1].get()) != nullptr, i == 1 || i == 3);
  }
  // Without swa head counts the sliding layers keep the full ones.
  auto plain = build(config());
  EXPECT_EQ(plain->model->layers[1]->attention->numHeads, 4);
}

TEST(BaichuanM1Sanitize, HeadRowsAreNormalisedUnlessQuantized) {
  auto model = build(config());
  WeightMap weights;
  // The row is four ones, so its norm is sqrt(4) = 2.
  weights.insert_or_assign("lm_head.weight", mx::full({3, 4}, 1.0f, mx::float16));  // row norm 2
  auto out = model->sanitize(weights);
  auto head = out.at("lm_head.weight");
  EXPECT_EQ(head.dtype(), mx::float32);
  // The small term in the divisor keeps a row of zeros from dividing by zero.
  EXPECT_FLOAT_EQ(mx::take(mx::reshape(head, {-1}), 0).item<float>(), 1.0f / (2.0f + 1e-7f));
  // The presence of scales marks the head as quantized. Its weight must then pass through with
  // values and dtype unchanged, since packed data cannot be normalised as if it were rows of
  // numbers.
  weights.insert_or_assign("lm_head.scales", mx::ones({3, 1}));
  auto quantized = model->sanitize(weights);
  EXPECT_EQ(quantized.at("lm_head.weight").dtype(), mx::float16);
  EXPECT_TRUE(
      mx::array_equal(quantized.at("lm_head.weight"), weights.at("lm_head.weight")).item<bool>());
  // Tied: the head keys are dropped.
  auto tied = build(config(R"(,"tie_word_embeddings":true)"));
  EXPECT_FALSE(tied->sanitize(weights).count("lm_head.weight"));
}

TEST(BaichuanM1Attention, ConvolutionTaps) {
  // Head 0 holds the rows (1, 2), (3, 4), (5, 6) and head 1 continues up to 12, so any mixing of
  // heads or positions changes the result.
  auto u = mx::reshape(mx::arange(1.0f, 13.0f, 1.0f), {1, 2, 3, 2});  // [B, Hkv, L, Dh]
  // Each of the two heads gets the same pair of weights followed by a zero: w0 applies to the
  // previous row and w1 to the current one.
  auto taps = [](float w0, float w1) {
    return mx::reshape(mx::array({w0, w1, 0.0f, w0, w1, 0.0f}), {1, 1, 2, 1, 3});
  };
  // Zero taps (the initial value) give zero keys and values.
  auto zero = BaichuanM1Attention::customConvolution(u, mx::zeros({1, 1, 2, 1, 3}), std::nullopt);
  EXPECT_EQ(mx::max(mx::abs(zero)).item<float>(), 0.0f);
  // (0, 1): the input itself.
  auto plain = BaichuanM1Attention::customConvolution(u, taps(0, 1), std::nullopt);
  EXPECT_TRUE(mx::array_equal(plain, u).item<bool>());
  // (1, 0): the previous row, the given state ahead of the first.
  auto state = mx::full({1, 2, 1, 2}, 100.0f);
  auto shifted = BaichuanM1Attention::customConvolution(u, taps(1, 0), state);
  auto expected = mx::concatenate({state, mx::slice(u, {0, 0, 0, 0}, {1, 2, 2, 2})}, 2);
  EXPECT_TRUE(mx::array_equal(shifted, expected).item<bool>());
}

// An 8-bit KV request makes the full-attention leaves quantized caches; the layers attend
// through them (no stop) and follow the plain run's tokens.
TEST(BaichuanM1Generation, AffineKVRequestRunsThroughQuantizedLeaves) {
  const auto folder =
      std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/conv_hybrids/data/baichuan_m1_window4";
  auto loaded = loadTextModel(folder);
  auto prompt = test_models::readReferenceLogits(folder / "reference_logits.json").prompt;
  GenerateParameters parameters;
  // Greedy sampling makes the two runs comparable token by token.
  parameters.temperature = 0;
  parameters.maxTokens = 6;
  parameters.kvBits = 8;
  parameters.kvGroupSize = 32;
  parameters.quantizedKVStart = 0;
  auto run = [&](const GenerateParameters& p, bool expectQuantized) {
    // The shape is fixed at 16, so the reference prompt must hold at least 16 tokens for the
    // pointer to be read correctly.
    TokenIterator iterator(LMInput(mx::array(prompt.data(), {16}, mx::int32)), loaded.model,
                           std::nullopt, std::nullopt, p);
    std::vector<int> tokens;
    while (auto token = iterator.next()) tokens.push_back(*token);
    int quantized = 0;
    // The caches are inspected after generation, when any conversion to quantized storage during
    // the run has taken place.
    for (const auto& cache : iterator.cacheStorage()->cache()) {
      auto& list = dynamic_cast<CacheList&>(*cache);
      if (dynamic_cast<QuantizedKVCache*>(list[1].get())) ++quantized;
    }
    // The count is only compared with zero, because sliding layers keep their rotating caches and
    // are not expected to be converted.
    EXPECT_EQ(quantized > 0, expectQuantized);
    return tokens;
  };
  auto tokens = run(parameters, true);
  EXPECT_EQ(tokens.size(), 6u);
  GenerateParameters plain = parameters;
  // Clearing the bit width alone turns quantization off; the group size and start position left in
  // the parameters then have no effect.
  plain.kvBits.reset();
  EXPECT_EQ(tokens, run(plain, false));
}

}  // namespace
}  // namespace corlith::baichuan_m1_test

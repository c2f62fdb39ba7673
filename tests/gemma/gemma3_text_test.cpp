// What the Gemma 3 text model does on its own: weight sanitizing, its mix of caches and its
// window-bounded prompt preparation, including the empty-prompt notice.
#include "models/gemma/gemma3_text.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <map>

#include "models/gemma/gemma_prompt_preparation.h"
#include "platform/log/log.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/generation/prefill_parameters.h"
#include "support/module_testing.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// Runs a four-layer Gemma 3 text model through weight sanitizing, loading, a single layer's
// forward pass, cache creation and prompt preparation. The pattern of 2 makes layers 0 and 2
// sliding and layers 1 and 3 global, which the cache checks rely on. In the preparation tests
// newCache supplies the caches, prepare advances their offsets as it consumes the prompt, and the
// tokens it has not consumed come back in the result. The vocabulary of 32 sets both the row count
// that sanitizing cuts to and the range of usable token ids.
Gemma3TextConfiguration tinyGemma3Configuration(int slidingWindow = 64) {
  Gemma3TextConfiguration c;
  c.modelType = "gemma3_text";
  c.hiddenSize = 64;
  c.hiddenLayers = 4;
  c.intermediateSize = 64;
  c.attentionHeads = 2;
  c.kvHeads = 1;
  c.headDim = 32;
  c.vocabularySize = 32;
  c.slidingWindow = slidingWindow;
  c.slidingWindowPattern = 2;
  return c;
}

// Returns the full shape, or an empty list when the key is absent, so a missing weight shows up as
// a failed comparison instead of an exception.
std::vector<int> firstDims(const WeightMap& w, const std::string& key) {
  auto it = w.find(key);
  if (it == w.end()) return {};
  return {it->second.shape().begin(), it->second.shape().end()};
}

TEST(Gemma3TextSanitize, PrefixVocabularyCutAndTiedHead) {
  Gemma3TextModel model(tinyGemma3Configuration());
  // Zeros are enough here, because the cases compare names and shapes only.
  auto rows = [](int n, int cols) { return mx::zeros({n, cols}); };
  struct Case {
    const char* name;
    WeightMap weights;
    std::map<std::string, std::vector<int>> expected;  // key → shape; other keys must be absent
  };
  std::vector<Case> cases;
  // Six weights go in and seven come out. The two vision keys are dropped and the
  // `language_model.` prefix is removed. Weight, scales and biases are all cut from 40 to 32 rows,
  // since the parts of a quantized embedding must keep matching rows, and the head then gets all
  // three.
  cases.push_back({"nested, quantized embedding 8 rows too long, no head",
                   {{"language_model.model.embed_tokens.weight", rows(40, 8)},
                    {"language_model.model.embed_tokens.scales", rows(40, 2)},
                    {"language_model.model.embed_tokens.biases", rows(40, 2)},
                    {"language_model.model.norm.weight", mx::zeros({64})},
                    {"vision_tower.patch.weight", rows(4, 4)},
                    {"multi_modal_projector.weight", rows(4, 4)}},
                   {{"model.embed_tokens.weight", {32, 8}},
                    {"model.embed_tokens.scales", {32, 2}},
                    {"model.embed_tokens.biases", {32, 2}},
                    {"lm_head.weight", {32, 8}},
                    {"lm_head.scales", {32, 2}},
                    {"lm_head.biases", {32, 2}},
                    {"model.norm.weight", {64}}}});
  // A head that comes with the weights is cut to the vocabulary just like the embedding.
  cases.push_back({"flat with its own head, both too long",
                   {{"model.embed_tokens.weight", rows(40, 64)},
                    {"lm_head.weight", rows(40, 64)},
                    {"model.norm.weight", mx::zeros({64})}},
                   {{"model.embed_tokens.weight", {32, 64}},
                    {"lm_head.weight", {32, 64}},
                    {"model.norm.weight", {64}}}});
  cases.push_back({"flat, exact vocabulary, float embedding",
                   {{"model.embed_tokens.weight", rows(32, 64)}},
                   {{"model.embed_tokens.weight", {32, 64}}, {"lm_head.weight", {32, 64}}}});
  // Sanitizing only shortens: 20 rows are not padded to 32, and the head gets the same 20.
  cases.push_back({"shorter than the vocabulary stays as it is",
                   {{"model.embed_tokens.weight", rows(20, 64)}},
                   {{"model.embed_tokens.weight", {20, 64}}, {"lm_head.weight", {20, 64}}}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = model.sanitize(c.weights);
    // Together with the check of each expected key, the equal count proves that no other key is
    // left.
    EXPECT_EQ(out.size(), c.expected.size());
    for (const auto& [key, shape] : c.expected) EXPECT_EQ(firstDims(out, key), shape) << key;
  }
  // The tied head is the embedding itself.
  auto embedding = mx::random::normal({32, 64});
  // Random values are needed here, because a head of zeros would have matched the embeddings used
  // above.
  auto out = model.sanitize({{"model.embed_tokens.weight", embedding}});
  EXPECT_TRUE(mx::array_equal(out.at("lm_head.weight"), embedding).item<bool>());
}

// A folder without its head loads tied; untied, no head is made from the embedding and the load
// names the missing one.
TEST(Gemma3TextSanitize, UntiedFolderWithoutItsHeadIsRefused) {
  // The closing brace is left off so that each call below can add a field before it.
  const std::string config = R"({"model_type":"gemma3_text","hidden_size":64,
    "num_hidden_layers":4,"intermediate_size":64,"num_attention_heads":2,
    "num_key_value_heads":1,"head_dim":32,"vocab_size":32,"sliding_window":64,
    "sliding_window_pattern":2)";
  EXPECT_EQ(test_support::loadFailure("gemma3_text", config + "}", {}, {"lm_head.weight"}), "");
  EXPECT_NE(test_support::loadFailure("gemma3_text", config + R"(,"tie_word_embeddings":false})",
                                      {}, {"lm_head.weight"})
                .find("lm_head.weight"),
            std::string::npos);
  // The same untied configuration loads when the head is present, so the failure above comes from
  // the missing head and not from the setting.
  EXPECT_EQ(
      test_support::loadFailure("gemma3_text", config + R"(,"tie_word_embeddings":false})", {}),
      "");
}

// A float16 residual sum beyond ±65504 saturates instead of becoming infinite.
TEST(Gemma3TextLayer, Float16ResidualsStayFinite) {
  Gemma3TextModel model(tinyGemma3Configuration());
  auto& layer = *model.model->layers[0];
  WeightMap half;
  // The whole layer is converted, so that the sums are computed in float16 and not promoted to a
  // wider type.
  for (const auto& [key, p] : layer.parameterMap()) half.emplace(key, mx::astype(p, mx::float16));
  // The attention branch leaves its norm scaled far up, so x + branch overflows float16.
  half.insert_or_assign("post_attention_layernorm.weight", mx::full({64}, 20000.0f, mx::float16));
  layer.update(half);
  // 60000 still fits below the float16 maximum of 65504, so a branch that adds more than about
  // 5500 pushes the sum out of range.
  auto x = mx::full({1, 2, 64}, 60000.0f, mx::float16);
  auto out = layer(x, AttentionMaskMode::causal(), nullptr);
  EXPECT_EQ(out.dtype(), mx::float16);
  EXPECT_TRUE(mx::all(mx::isfinite(out)).item<bool>());
  // Finite values alone would also pass if no sum had overflowed. A peak of exactly 65504 shows
  // that the limit was reached.
  EXPECT_EQ(mx::max(mx::abs(mx::astype(out, mx::float32))).item<float>(), 65504.0f);
}

TEST(Gemma3TextCaches, SlidingLayersGetTheWindowAndGlobalLayersGrowBy1024) {
  Gemma3TextModel model(tinyGemma3Configuration(64));
  auto caches = model.newCache(nullptr);
  ASSERT_EQ(caches.size(), 4u);
  for (int i : {0, 2}) {
    // The cast gives null for another kind of cache, and the ASSERT stops the test before that
    // null is used.
    auto ring = std::dynamic_pointer_cast<RotatingKVCache>(caches[i]);
    ASSERT_TRUE(ring) << i;
    EXPECT_EQ(ring->maxCacheSize(), 64);
    // Nothing from the start of the prompt is pinned when the ring wraps.
    EXPECT_EQ(ring->keep(), 0);
  }
  for (int i : {1, 3}) {
    auto simple = std::dynamic_pointer_cast<KVCacheSimple>(caches[i]);
    ASSERT_TRUE(simple) << i;
    EXPECT_EQ(simple->step(), 1024);
  }

  // A legacy maximum bounds the global layers and lowers the window.
  GenerateParameters bounded;
  // The smaller bound wins for the sliding layers: a window of 64 and a maximum of 32 give 32. The
  // global layers change from a growing cache to a rotating one.
  bounded.maxKVSize = 32;
  caches = model.newCache(&bounded);
  EXPECT_EQ(std::dynamic_pointer_cast<RotatingKVCache>(caches[0])->maxCacheSize(), 32);
  ASSERT_TRUE(std::dynamic_pointer_cast<RotatingKVCache>(caches[1]));
  EXPECT_EQ(caches[1]->maxSize(), 32);

  GenerateParameters invalid;
  invalid.maxKVSize = 0;
  EXPECT_ANY_THROW(model.newCache(&invalid));
  // The model is built inside the check, so a window of 0 may be refused by the constructor or by
  // newCache.
  EXPECT_ANY_THROW(Gemma3TextModel(tinyGemma3Configuration(0)).newCache(nullptr));
}

TEST(Gemma3TextPrepare, NoChunkIsLongerThanTheWindow) {
  Gemma3TextModel model(tinyGemma3Configuration(64));
  std::vector<int> prompt(200);
  // The remainder keeps every id inside the vocabulary of 32.
  for (int i = 0; i < 200; ++i) prompt[i] = i % 32;
  // Once without a step size and once with 500, which is longer than both the window and the
  // prompt. Neither may lead to a chunk above 64.
  for (std::optional<int64_t> step : {std::optional<int64_t>(), std::optional<int64_t>(500)}) {
    auto cache = model.newCache(nullptr);
    std::vector<int64_t> ends;
    PrefillParameters prefill;
    prefill.stepSize = step;
    prefill.chunking = PrefillParameters::Chunking::remainder;
    // The callback receives the running total, so the length of a chunk is the difference between
    // neighbouring values. Totals of 64, 128, 192 and 199, for example, would mean chunks of 64,
    // 64, 64 and 7.
    prefill.progress = std::make_shared<const PrefillParameters::Progress>(
        [&](int64_t processed, int64_t) { ends.push_back(processed); });
    auto result = model.prepare(LMInput(mx::array(prompt.data(), {200}, mx::int32)), cache,
                                std::nullopt, prefill);
    ASSERT_FALSE(ends.empty());
    int64_t previous = 0;
    for (auto end : ends) {
      EXPECT_LE(end - previous, 64);
      previous = end;
    }
    // The last of the 200 tokens is held back and returned for the first generation step. The
    // offsets count tokens processed, so the sliding caches also report 199 although they hold at
    // most 64.
    EXPECT_EQ(previous, 199);
    EXPECT_EQ(result.tokens().tokens.size(), 1u);
    for (const auto& c : cache) EXPECT_EQ(c->offset(), 199);
  }
}

TEST(Gemma3TextPrepare, OneTokenPrefillsNothing) {
  Gemma3TextModel model(tinyGemma3Configuration());
  auto cache = model.newCache(nullptr);
  // The only token is the one that is held back, so nothing is left to prefill and the caches stay
  // at offset 0.
  auto result = model.prepare(LMInput(mx::array({7}, {1}, mx::int32)), cache, std::nullopt, {});
  ASSERT_TRUE(result.isTokens());
  EXPECT_EQ(result.tokens().tokens.size(), 1u);
  EXPECT_EQ(mx::take(result.tokens().tokens, 0).item<int>(), 7);
  for (const auto& c : cache) EXPECT_EQ(c->offset(), 0);
}

TEST(Gemma3TextPrepare, EmptyPromptIsANoticeNeverStandardOutput) {
  Gemma3TextModel model(tinyGemma3Configuration());
  auto cache = model.newCache(nullptr);
  std::vector<std::string> notices;
  log::setNoticeSink([&](std::string_view line) { notices.emplace_back(line); });
  ::testing::internal::CaptureStdout();
  auto result = model.prepare(LMInput(mx::zeros({0}, mx::int32)), cache, std::nullopt, {});
  std::string printed = ::testing::internal::GetCapturedStdout();
  // The sink's lambda refers to the local vector, so it must be removed before the test returns.
  log::setNoticeSink(nullptr);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(notices, std::vector<std::string>{"Warning: Preparing with empty prompt tokens."});
  // An empty prompt is not an error: the result is an empty token array that keeps its int32 type
  // and has no mask.
  ASSERT_TRUE(result.isTokens());
  EXPECT_EQ(result.tokens().tokens.size(), 0u);
  EXPECT_EQ(result.tokens().tokens.dtype(), mx::int32);
  EXPECT_FALSE(result.tokens().mask);
  for (const auto& c : cache) EXPECT_EQ(c->offset(), 0);
}

}  // namespace
}  // namespace corlith

// The chunked prompt prefill every text model takes by default: which chunks run, what is left
// for the first decoding step, and how masks and empty cache lists are handled.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "models/llm_model.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/generation/prefill_parameters.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// A stub text model that logs what each forward receives instead of computing anything. It
// declares two attention layers with one head each through kvHeads, so newCache has something to
// size its caches from.
class RecordingModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  using LLMModel::callAsFunction;
  std::vector<int> chunks;
  std::vector<bool> sawCache;
  std::vector<std::optional<mx::array>> masks;

  // Notes the mask and passes the tokens on to the array overload, so a call that enters here adds
  // one entry to each of the three vectors, all at the same index.
  LMOutput callAsFunction(const LMInput::Text& input, const KVCacheList& cache,
                          const std::optional<LMOutput::State>& state) override {
    masks.push_back(input.mask);
    (void)state;
    return LMOutput(callAsFunction(input.tokens, cache));
  }
  mx::array callAsFunction(const mx::array& inputs, const KVCacheList& cache) override {
    int L = inputs.shape(1);
    chunks.push_back(L);
    sawCache.push_back(!cache.empty());
    // Storing L zero positions moves each cache's offset forward as a real attention layer would,
    // which is what run reports as cached. An empty cache list skips the loop.
    for (const auto& c : cache) c->update(mx::zeros({1, 1, L, 2}), mx::zeros({1, 1, L, 2}));
    return mx::zeros({1, L, 4});
  }
  std::vector<int> kvHeads() const override { return {1, 1}; }
  std::vector<nn::ModulePtr> loraLayers() const override { return {}; }
};

struct Run {
  std::vector<int> chunks;
  int returned;
  int cached;
};

// Prefills n zero tokens through a fresh model and cache, then reports the chunk lengths, the
// tokens handed back and the positions cached.
Run run(int n, std::optional<int64_t> step, PrefillParameters::Chunking chunking) {
  RecordingModel model;
  auto cache = model.newCache(nullptr);
  PrefillParameters p;
  p.stepSize = step;
  p.chunking = chunking;
  auto result = model.prepare(LMInput(mx::zeros({n}, mx::int32)), cache, std::nullopt, p);
  return {model.chunks, static_cast<int>(result.tokens().tokens.size()), cache[0]->offset()};
}

TEST(LLMModelPrepare, ChunkingModes) {
  using C = PrefillParameters::Chunking;
  auto r = run(512, std::nullopt, C::balanced);
  EXPECT_TRUE(r.chunks.empty());
  EXPECT_EQ(r.returned, 512);
  // One token past 512 makes a full chunk of 512 and leaves a single token.
  r = run(513, std::nullopt, C::balanced);
  EXPECT_EQ(r.chunks, (std::vector<int>{512}));
  EXPECT_EQ(r.returned, 1);
  // Balanced holds back the last token and spreads the other 999 over the four chunks a step of
  // 300 needs: 250 + 250 + 250 + 249.
  r = run(1000, 300, C::balanced);
  EXPECT_EQ(r.chunks, (std::vector<int>{250, 250, 250, 249}));
  EXPECT_EQ(r.returned, 1);
  EXPECT_EQ(r.cached, 999);
  r = run(1000, 300, C::remainder);
  EXPECT_EQ(r.chunks, (std::vector<int>{300, 300, 300}));
  EXPECT_EQ(r.returned, 100);
  r = run(901, 300, C::remainder);
  EXPECT_EQ(r.chunks, (std::vector<int>{300, 300, 300}));
  EXPECT_EQ(r.returned, 1);
  // 900 is exactly three steps, yet only two run, because the first decoding step must still have
  // tokens to work on.
  r = run(900, 300, C::remainder);
  EXPECT_EQ(r.chunks, (std::vector<int>{300, 300}));
  EXPECT_EQ(r.returned, 300);
  r = run(1000, 300, C::unchunked);
  EXPECT_TRUE(r.chunks.empty());
  EXPECT_EQ(r.returned, 1000);
  // A step below 1 is a step of 1.
  for (int64_t step : {0, -5}) {
    r = run(3, step, C::balanced);
    EXPECT_EQ(r.chunks, (std::vector<int>{1, 1}));
    EXPECT_EQ(r.returned, 1);
  }
}

TEST(LLMModelPrepare, MaskSlicedLikeTokensAndEmptyCacheList) {
  RecordingModel model;
  PrefillParameters p;
  p.stepSize = 2;
  p.chunking = PrefillParameters::Chunking::remainder;
  auto mask = mx::array({1, 1, 0, 1, 1});
  // Five tokens with a step of 2 run as positions 0-1 and 2-3, leaving position 4 and its mask
  // entry.
  auto result = model.prepare(LMInput(mx::zeros({5}, mx::int32), mask), {}, std::nullopt, p);
  ASSERT_EQ(model.masks.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(model.masks[i].has_value());
    // Each chunk's mask has gained a batch axis, which is squeezed away before the comparison with
    // the one-dimensional original.
    EXPECT_EQ(model.masks[i]->shape(), (mx::Shape{1, 2}));
    EXPECT_TRUE(
        mx::array_equal(mx::squeeze(*model.masks[i], 0), mx::slice(mask, {2 * i}, {2 * i + 2}))
            .item<bool>());
    EXPECT_FALSE(model.sawCache[i]);
  }
  ASSERT_TRUE(result.tokens().mask.has_value());
  EXPECT_TRUE(mx::array_equal(*result.tokens().mask, mx::array({1})).item<bool>());
}

}  // namespace
}  // namespace corlith

/*
 * Exercises a key/value cache that gathers appended tokens in an uncompressed tail, compresses
 * each full tile of them, and joins tiles into larger slabs. Appending, trimming and attending are
 * checked through the resulting offset, tile, slab and tail counts, and attention is compared with
 * dense attention over the cache's own decoded contents. The codec is tested directly for group
 * sizes, scale ranges and batching over heads. State arrays and metadata strings travel together
 * through restoration, which must rebuild the same cache, accept the older tile layout and refuse
 * inconsistent input with an exact message.
 */
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>

#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/config/kv_cache_legacy_schemes.h"
#include "runtime/cache/config/kv_cache_strategy_application.h"
#include "runtime/cache/config/kv_cache_tree.h"
#include "runtime/cache/kv_cache_error.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/prompt/cache_restoration.h"
#include "runtime/cache/varnorm/variance_normalized_kv_cache.h"
#include "turbo_test_support.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using namespace turbo_test;

std::vector<int> slabCounts(const VarianceNormalizedKVCache& c) {
  std::vector<int> out;
  for (const auto& s : c.tileSlabs()) out.push_back(s.count);
  return out;
}

// Keys come from seed and values from seed + 1, so a test can regenerate the exact input later by
// calling randn with the same shape and seed.
void appendTokens(VarianceNormalizedKVCache& c, int n, int heads = 1, int dim = 64,
                  uint64_t seed = 1) {
  c.append(randn({1, heads, n, dim}, seed), randn({1, heads, n, dim}, seed + 1));
}

TEST(VarianceNormalizedKVCache, TailFillsIntoATile) {
  VarianceNormalizedKVCache c(32, 4, 2, 8);
  appendTokens(c, 31);
  EXPECT_EQ(c.offset(), 31);
  EXPECT_EQ(c.tileCount(), 0);
  EXPECT_EQ(c.tailLength(), 31);
  // The 32nd token completes the tile, which is compressed at once and leaves an empty tail, not a
  // full one.
  appendTokens(c, 1, 1, 64, 9);
  EXPECT_EQ(c.tileCount(), 1);
  EXPECT_EQ(c.tailLength(), 0);
  EXPECT_TRUE(c.isTrimmableAfter(31));
  EXPECT_FALSE(c.isTrimmableAfter(32));
  EXPECT_FALSE(c.isTrimmableAfter(-1));
}

TEST(VarianceNormalizedKVCache, FiveThousandTokensLayoutAndTrim) {
  VarianceNormalizedKVCache once(128, 4, 2, 2);
  appendTokens(once, 5000);
  // 5000 tokens are 39 tiles of 128 plus a tail of 8. The 39 tiles split into slabs of 32 and 4,
  // and the remaining 3 wait as pending tiles.
  EXPECT_EQ(slabCounts(once), (std::vector<int>{32, 4}));
  EXPECT_EQ(once.pendingTiles().size(), 3u);
  EXPECT_EQ(once.tailLength(), 8);
  auto meta = once.metaState();
  // Metadata entries 1, 5 and 6 are the offset, the tile count and the tail length, and must
  // satisfy 39 * 128 + 8 = 5000.
  EXPECT_EQ(meta[1], "5000");
  EXPECT_EQ(meta[5], "39");
  EXPECT_EQ(meta[6], "8");
  EXPECT_EQ(meta[7], "1");
  EXPECT_EQ(meta[8], "float32");
  // State is exported tile by tile whatever the slab layout: eight arrays for each of the 39
  // tiles, then the tail's keys and values.
  EXPECT_EQ(once.state().size(), 39u * 8 + 2);

  VarianceNormalizedKVCache chunked(128, 4, 2, 2);
  auto keys = randn({1, 1, 5000, 64}, 1), values = randn({1, 1, 5000, 64}, 2);
  // Each chunk of 512 brings four tiles and the last one, 392 tokens, brings three tiles and 8
  // tokens. The layout must depend on the total only, not on how the appends were cut.
  for (int at = 0; at < 5000; at += 512) {
    int end = std::min(5000, at + 512);
    chunked.append(mx::slice(keys, {0, 0, at, 0}, {1, 1, end, 64}),
                   mx::slice(values, {0, 0, at, 0}, {1, 1, end, 64}));
  }
  EXPECT_EQ(slabCounts(chunked), (std::vector<int>{32, 4}));
  EXPECT_EQ(chunked.pendingTiles().size(), 3u);
  EXPECT_EQ(chunked.tailLength(), 8);

  // The tail holds only 8 tokens, so the last tile is opened to lose 2 more, and its other 126
  // become the new tail. That takes one tile from the pending ones and leaves both slabs alone: 38
  // * 128 + 126 = 4990.
  EXPECT_EQ(once.trim(10), 10);
  EXPECT_EQ(once.offset(), 4990);
  EXPECT_EQ(once.tailLength(), 126);
  EXPECT_EQ(once.tileCount(), 38);
  EXPECT_EQ(slabCounts(once), (std::vector<int>{32, 4}));
  EXPECT_EQ(once.pendingTiles().size(), 2u);
  EXPECT_EQ(once.debugDescription(),
            "VarianceNormalizedKVCache offset: 4990, tileSize: 128, keyBits: 4, valueBits: 2, "
            "tiles: 38, slabs: 2, pending: 2, tail: [1, 1, 126, 64]");
  EXPECT_EQ(once.trim(126), 126);
  EXPECT_EQ(once.tailLength(), 0);
  // trim returns what it really removed, here the 38 * 128 = 4864 tokens that were left, not the
  // number requested.
  EXPECT_EQ(once.trim(100000), 4864);
  EXPECT_EQ(once.offset(), 0);
  EXPECT_TRUE(once.state().empty());
}

TEST(VarianceNormalizedKVCache, SlabsMergeEightAtATime) {
  VarianceNormalizedKVCache c(32, 2, 2, 1);
  // 260 tiles form slabs of 4; eight of those merge into 32 and eight of these into 256. The last
  // 4 tiles make a slab of their own, so nothing is pending.
  appendTokens(c, 260 * 32, 1, 32);
  EXPECT_EQ(slabCounts(c), (std::vector<int>{256, 4}));
  EXPECT_TRUE(c.pendingTiles().empty());
}

TEST(VarianceNormalizedKVCache, AttentionMatchesDenseAttentionOverItsReconstruction) {
  struct Case {
    int hq, hkv, l, dim, prefill;
    bool causal;
  };
  // The cases vary the query to key/value head ratio (4, 1, 1 and 2) and the fill: 300 tokens give
  // 4 tiles and a tail of 44, while 40 tokens stay entirely in the tail.
  for (const Case& k : {Case{8, 2, 1, 64, 300, false}, Case{4, 4, 3, 64, 200, true},
                        Case{6, 6, 2, 96, 140, true}, Case{2, 1, 1, 128, 40, false}}) {
    VarianceNormalizedKVCache cache(64, 4, 4, 4);
    appendTokens(cache, k.prefill, k.hkv, k.dim);
    // The copy must be taken before attending, because attentionWithCacheUpdate appends the new
    // tokens to the cache it is given.
    auto twin = std::static_pointer_cast<VarianceNormalizedKVCache>(cache.copy());
    auto q = randn({1, k.hq, k.l, k.dim}, 5), nk = randn({1, k.hkv, k.l, k.dim}, 6),
         nv = randn({1, k.hkv, k.l, k.dim}, 7);
    auto mode = k.causal ? AttentionMaskMode::causal() : AttentionMaskMode::none();
    auto out = attentionWithCacheUpdate(q, nk, nv, &cache, 0.125f, mode);
    // The twin returns decoded keys and values, so both attention results carry the same
    // quantization error and the small tolerance tests only the attention path.
    auto [rk, rv] = twin->update(nk, nv);
    std::optional<mx::array> mask;
    if (k.causal) mask = causalMask(k.l, k.prefill + k.l);
    EXPECT_EQ(out.shape(), (mx::Shape{1, k.hq, k.l, k.dim}));
    EXPECT_LT(maxAbsDiff(out, denseAttention(q, rk, rv, 0.125f, mask)), 1e-4f)
        << k.hq << "/" << k.hkv << " dim " << k.dim;
    // 4-bit tiles keep the signal to about 10% relative error (measured 0.09-0.10); a codec that
    // drops or scrambles tiles lands near 1.
    auto original = randn({1, k.hkv, k.prefill, k.dim}, 1);
    // rk also holds the new tokens, so only the prefill part is compared with the regenerated
    // keys.
    auto error = mx::subtract(mx::slice(rk, {0, 0, 0, 0}, {1, k.hkv, k.prefill, k.dim}), original);
    EXPECT_LT(std::sqrt(mx::sum(mx::square(error)).item<float>() /
                        mx::sum(mx::square(original)).item<float>()),
              0.12f);
  }
  EXPECT_TRUE(usesPlainAttentionCacheRoute(VarianceNormalizedKVCache(32, 4, 2, 1)));
}

TEST(VarianceNormalizedCodec, ValueGroupRule) {
  // The group is the largest of 128, 64 and 32 that divides the dimension: 192 is not a multiple
  // of 128 but is of 64. 80 is a multiple of none and is refused.
  EXPECT_EQ(validatedValueGroupSize(128), 128);
  EXPECT_EQ(validatedValueGroupSize(256), 128);
  EXPECT_EQ(validatedValueGroupSize(64), 64);
  EXPECT_EQ(validatedValueGroupSize(192), 64);
  EXPECT_EQ(validatedValueGroupSize(96), 32);
  try {
    validatedValueGroupSize(80);
    FAIL() << "80 accepted";
  } catch (const KVCacheError& e) {
    EXPECT_EQ(std::string(e.what()),
              "VarianceNormalizedKVCache requires value head dimension 80 to be compatible with "
              "MLX quantization group sizes 32, 64, or 128.");
  }
  EXPECT_FALSE(supportsVarianceNormalizedKVCache(80, 80, 64));
  // This check is stricter than the group rule, which gives 96 a group of 32.
  EXPECT_FALSE(supportsVarianceNormalizedKVCache(96, 96, 64));
  EXPECT_TRUE(supportsVarianceNormalizedKVCache(128, 64, 32));
  EXPECT_FALSE(resolveVarianceNormalizedScheme(std::string("VARN")).has_value());
  EXPECT_EQ(varianceNormalizedDType("bfloat16"), mx::bfloat16);
  EXPECT_FALSE(varianceNormalizedDType("none").has_value());
}

TEST(VarianceNormalizedCodec, BalancingKeepsScalesInTheirRanges) {
  VarianceNormalizedCodec codec{32, 4, 4, 3, std::nullopt, std::nullopt};
  // A constant column: its deviation clips to 0.001, its log scale never goes below -0.3.
  auto x = mx::concatenate({mx::ones({1, 8, 1}), randn({1, 8, 7}, 3)}, -1);
  auto [n, col, row] = codec.varianceNormalize(x);
  // The logarithm of 0.001 is about -6.9, which the clip raises to -0.3, so no column scale may
  // fall below about 0.74.
  EXPECT_GE(mx::min(col).item<float>(), std::exp(-0.3f) - 1e-6f);
  EXPECT_LE(mx::max(col).item<float>(), std::exp(10.0f));
  EXPECT_EQ(row.shape(), (mx::Shape{1, 8, 1}));
  // A balanced matrix has imbalance 2.
  auto balanced = mx::array({1.0f, -1.0f, -1.0f, 1.0f}, {2, 2});
  EXPECT_NEAR(varianceImbalance(balanced).item<float>(), 2.0f, 1e-6f);
}

TEST(VarianceNormalizedCodec, FiveHeadsMatchTheOnePieceLayout) {
  VarianceNormalizedCodec codec{32, 4, 2, 2, std::nullopt, std::nullopt};
  auto k = randn({1, 5, 64, 64}, 1), v = randn({1, 5, 64, 64}, 2);
  auto grouped = codec.compressedBatch(k, v);
  auto whole = codec.compressedHeadBatch(k, v);
  auto a = grouped.arrays(), b = whole.arrays();
  // The comparison is exact: batching heads differently may not change any of the eight stored
  // arrays.
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(a[i].shape(), b[i].shape()) << i;
    EXPECT_TRUE(mx::array_equal(a[i], b[i]).item<bool>()) << i;
  }
}

TEST(VarianceNormalizedKVCache, ConversionCopyAndRestore) {
  auto simple = std::make_shared<KVCacheSimple>();
  simple->update(randn({1, 2, 300, 64}, 1), randn({1, 2, 300, 64}, 2));
  auto converted = simple->toVarianceNormalized(128, 4, 2, 8);
  EXPECT_EQ(converted->offset(), 300);
  // 300 tokens are two tiles of 128 and a tail of 44; two tiles are too few for a slab, so both
  // stay pending.
  EXPECT_EQ(converted->pendingTiles().size(), 2u);
  EXPECT_EQ(converted->tailLength(), 44);
  EXPECT_EQ(KVCacheTree::kind(*converted), KVCacheLeafKind::varianceNormalized);

  std::vector<std::shared_ptr<KVCache>> caches{simple};
  // Conversion replaces the entry in the vector, so the result has to be read from caches[0];
  // simple still points to the old object.
  EXPECT_TRUE(maybeVarianceNormalizeKVCache(caches, 4, 2, 128, 8, 0));
  EXPECT_NE(dynamic_cast<VarianceNormalizedKVCache*>(caches[0].get()), nullptr);

  auto empty = VarianceNormalizedKVCache(64, 4, 4, 1).copy();
  EXPECT_EQ(empty->offset(), 0);
  EXPECT_TRUE(empty->state().empty());

  auto restored = restoreCacheFromMetaState("VarianceNormalizedKVCache", converted->state(),
                                            converted->metaState());
  auto* vn = dynamic_cast<VarianceNormalizedKVCache*>(restored.get());
  ASSERT_NE(vn, nullptr);
  EXPECT_EQ(vn->offset(), 300);
  EXPECT_EQ(vn->tileCount(), 2);
  EXPECT_EQ(vn->tailLength(), 44);
  auto q = randn({1, 2, 1, 64}, 9), k = randn({1, 2, 1, 64}, 10), v = randn({1, 2, 1, 64}, 11);
  // Both calls append the same token to their own cache, so equal outputs show that tiles and tail
  // survived the round trip.
  EXPECT_LT(maxAbsDiff(converted->updateAndAttend(q, k, v, 0.125f, AttentionMaskMode::none()),
                       vn->updateAndAttend(q, k, v, 0.125f, AttentionMaskMode::none())),
            1e-6f);
}

TEST(VarianceNormalizedKVCache, OlderTenArrayTilesFoldTheirRowScales) {
  VarianceNormalizedKVCache source(32, 4, 4, 1);
  appendTokens(source, 32);
  auto s = source.state();
  auto rows = mx::full({1, 1, 64, 1}, 2.0f, mx::float16);
  auto valueRows = mx::full({1, 1, 32, 1}, 0.5f, mx::float16);
  // The older layout has ten arrays per tile: four for keys, the key row scales, four for values,
  // the value row scales. Exactly 32 tokens make one tile, so no tail arrays follow.
  std::vector<mx::array> old{s[0], s[1], s[2], s[3], rows, s[4], s[5], s[6], s[7], valueRows};
  auto meta = source.metaState();
  // Seven metadata values mark the older form; they carry no version and no dtypes.
  meta.resize(7);
  auto restored = restoreCacheFromMetaState("VarianceNormalizedKVCache", old, meta);
  auto st = restored->state();
  // The row scales are multiplied into arrays 1 and 6 of the eight-array layout. Factors of 2 and
  // 0.5 only shift the exponent, so rounding does not blur the comparison.
  EXPECT_TRUE(mx::allclose(mx::astype(st[1], mx::float32),
                           mx::multiply(mx::astype(s[1], mx::float32), mx::array(2.0f)))
                  .item<bool>());
  EXPECT_TRUE(mx::allclose(mx::astype(st[6], mx::float32),
                           mx::multiply(mx::astype(s[6], mx::float32), mx::array(0.5f)))
                  .item<bool>());
  EXPECT_EQ(restored->metaState()[8], "none");
}

TEST(VarianceNormalizedKVCache, RestorationMessages) {
  auto a4 = mx::zeros({1, 1, 1, 1});
  VarianceNormalizedKVCache source(32, 4, 4, 1);
  // 40 tokens give one tile and a tail of 8, hence ten arrays: 0 to 7 belong to the tile, 8 and 9
  // are the tail's keys and values.
  appendTokens(source, 40);
  const auto good = source.state();
  const auto goodMeta = source.metaState();
  auto withArray = [&](size_t i, mx::array a) {
    auto s = good;
    s[i] = std::move(a);
    return s;
  };
  struct Bad {
    std::vector<mx::array> state;
    std::vector<std::string> meta;
    std::string message;
  };
  const std::string metaMsg = "Corrupt prompt cache: invalid VarianceNormalizedKVCache metadata.";
  const std::string stateMsg = "Corrupt prompt cache: invalid VarianceNormalizedKVCache state.";
  // Rows with broken metadata come first, such as a tail of 64 that should have become a tile. The
  // others have valid metadata but arrays that disagree with it: 32 tokens at 4 bits fill 4 words
  // of 32 bits, so a width of 5 is refused.
  for (const auto& c : std::vector<Bad>{
           {{},
            {"64", "0", "4", "4", "8", "0"},
            "Corrupt prompt cache: VarianceNormalizedKVCache metadata must contain 7 legacy or 10 "
            "versioned values."},
           {{},
            {"64", "x", "4", "4", "8", "0", "0"},
            "Corrupt prompt cache: VarianceNormalizedKVCache metadata must contain integers."},
           {{}, {"64", "0", "7", "4", "8", "0", "0"}, metaMsg},
           {{}, {"48", "0", "4", "4", "8", "0", "0"}, metaMsg},
           {{}, {"64", "64", "4", "4", "8", "0", "64"}, metaMsg},
           {{}, {"64", "0", "4", "4", "8", "0", "0", "2", "none", "none"}, metaMsg},
           {{}, {"64", "0", "4", "4", "8", "0", "0", "1", "float64", "none"}, metaMsg},
           {{a4, a4}, {"64", "130", "4", "4", "8", "2", "2"}, stateMsg},
           {{}, {"64", "5", "4", "4", "8", "0", "0"}, stateMsg},
           {{mx::zeros({1, 1, 1})}, {"64", "0", "4", "4", "8", "0", "0"}, stateMsg},
           {withArray(0, mx::zeros({1, 1, 64, 5}, mx::uint32)), goodMeta, stateMsg},
           {withArray(5, mx::zeros({1, 1, 32, 3}, mx::float16)), goodMeta, stateMsg},
           {withArray(9, mx::zeros({1, 1, 8, 32})), goodMeta, stateMsg},
           {withArray(0, mx::zeros({1, 1, 64, 4}, mx::float16)), goodMeta, stateMsg}}) {
    try {
      restoreCacheFromMetaState("VarianceNormalizedKVCache", c.state, c.meta);
      ADD_FAILURE() << c.message << ": accepted";
    } catch (const KVCacheError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The unmodified pair loads, so the last four refusals come from the one array that was swapped.
  EXPECT_NO_THROW(restoreCacheFromMetaState("VarianceNormalizedKVCache", good, goodMeta));
}

}  // namespace
}  // namespace corlith

/*
 * Checks a key/value cache that can drop its oldest rows so that about one chunk stays. Each
 * token's key holds its own position, so the rows a call returns show directly which tokens
 * survived. Tokens go in through update; maybeTrimFront then cuts the front and moves
 * startPosition forward, while offset goes on counting from the first token. The stored rows are
 * therefore the positions from startPosition up to offset, and trim, state, masks and copies must
 * respect both ends.
 */
#include "runtime/cache/chunked_kv_cache.h"

#include <gtest/gtest.h>

#include "cache_test_support.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using testing::fatalPattern;
using testing::range;
using testing::tokenIds;
using testing::tokenIdsOf;

TEST(ChunkedKVCache, MetaStateTable) {
  ChunkedKVCache none(std::nullopt);
  EXPECT_EQ(none.metaState(), (std::vector<std::string>{"None", "0"}));
  none.maybeTrimFront();
  EXPECT_EQ(none.startPosition(), 0);

  struct Case {
    std::vector<std::string> meta;
    std::optional<int> chunkSize;
    int start;
  };
  // Text that is not a number falls back instead of aborting: "what" gives no chunk size and
  // "ever" gives start 0.
  std::vector<Case> cases{
      {{"None", "7"}, std::nullopt, 7},
      {{"what", "ever"}, std::nullopt, 0},
      {{"512", ""}, 512, 0},
      {{"128", "3"}, 128, 3},
  };
  for (const auto& c : cases) {
    ChunkedKVCache cache(64);
    cache.setMetaState(c.meta);
    EXPECT_EQ(cache.chunkSize(), c.chunkSize);
    EXPECT_EQ(cache.startPosition(), c.start);
    EXPECT_EQ(cache.offset(), 0);
  }
}

TEST(ChunkedKVCacheDeathTest, MetaStateCount) {
  ChunkedKVCache cache(8);
  EXPECT_DEATH(cache.setMetaState({"8"}),
               fatalPattern("ChunkedKVCache metaState must have exactly 2 values"));
}

TEST(ChunkedKVCache, BehavesAsASimpleCacheWithoutFrontTrim) {
  ChunkedKVCache cache(512);
  auto [k, v] = cache.update(tokenIds(0, 5), tokenIds(0, 5));
  EXPECT_EQ(cache.capacity(), 256);
  EXPECT_EQ(cache.offset(), 5);
  EXPECT_EQ(tokenIdsOf(k), range(0, 5));
  EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"512", "0"}));
  EXPECT_EQ(cache.typeName(), "ChunkedKVCache");
}

TEST(ChunkedKVCache, FrontTrimKeepsTheLatestTokensAndAbsolutePositions) {
  ChunkedKVCache cache(256);
  cache.update(tokenIds(0, 512), tokenIds(0, 512));
  // 512 rows less a chunk of 256 drops tokens 0 to 255. The remaining buffer is exactly full, so
  // the single token added next forces growth by another 256 rows.
  cache.maybeTrimFront();
  EXPECT_EQ(cache.startPosition(), 256);
  EXPECT_EQ(cache.capacity(), 256);
  auto [k, v] = cache.update(tokenIds(512, 1), tokenIds(512, 1));
  EXPECT_EQ(cache.capacity(), 512);
  EXPECT_EQ(cache.offset(), 513);
  EXPECT_EQ(tokenIdsOf(k), range(256, 513));
  EXPECT_EQ(tokenIdsOf(cache.state()[0]), range(256, 513));
}

TEST(ChunkedKVCache, FrontTrimIgnoresFillerRows) {
  // 300 tokens in a 512-row buffer: the trim keeps the newest valid tokens, never filler.
  ChunkedKVCache cache(256);
  cache.update(tokenIds(0, 300), tokenIds(0, 300));
  // The start is 300 - 256 = 44. Counting the 512 buffer rows instead would move it to 256 and
  // lose valid tokens.
  cache.maybeTrimFront();
  EXPECT_EQ(cache.startPosition(), 44);
  EXPECT_LE(cache.startPosition(), cache.offset());
  EXPECT_EQ(tokenIdsOf(cache.state()[0]), range(44, 300));
  auto [k, v] = cache.update(tokenIds(300, 2), tokenIds(300, 2));
  EXPECT_EQ(tokenIdsOf(k), range(44, 302));
  // The mask covers exactly the keys the update returns.
  auto mask = cache.makeMask(3, std::nullopt, true);
  // 302 - 44 = 258 cached rows, plus one column for each of the 3 new tokens.
  EXPECT_EQ(mask.maskArray().shape(), (mx::Shape{3, 258 + 3}));
}

TEST(ChunkedKVCache, TrimStopsAtTheStartPosition) {
  ChunkedKVCache cache(std::nullopt);
  cache.setMetaState({"None", "6"});
  cache.setOffset(10);
  // Only 10 - 6 = 4 rows are still held, so the next trim finds nothing to remove.
  EXPECT_EQ(cache.trim(4), 4);
  EXPECT_EQ(cache.offset(), 6);
  EXPECT_EQ(cache.trim(4), 0);
}

TEST(ChunkedKVCache, CopyKeepsSettingsAndIsIndependent) {
  ChunkedKVCache cache(128);
  cache.update(tokenIds(0, 5), tokenIds(0, 5));
  auto copy = std::dynamic_pointer_cast<ChunkedKVCache>(cache.copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->chunkSize(), 128);
  EXPECT_EQ(copy->startPosition(), 0);
  EXPECT_EQ(copy->offset(), 5);
  copy->update(tokenIds(5, 1), tokenIds(5, 1));
  EXPECT_EQ(cache.offset(), 5);

  ChunkedKVCache trimmed(2);
  trimmed.update(tokenIds(0, 5), tokenIds(0, 5));
  trimmed.maybeTrimFront();
  auto trimmedCopy = trimmed.copy();
  EXPECT_EQ(trimmedCopy->offset(), 5);
  // The copy must carry the start position 3 along with offset 5, or it could not tell that its
  // two rows are tokens 3 and 4.
  EXPECT_EQ(tokenIdsOf(trimmedCopy->state()[0]), (std::vector<int>{3, 4}));
}

}  // namespace
}  // namespace corlith

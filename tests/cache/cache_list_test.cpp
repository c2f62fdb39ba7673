/*
 * Checks that a list of caches acts as one cache by passing work on to its children. Trimming is
 * all or nothing, copying is deep, and state is the children's arrays joined in child order and
 * dealt out again by how many each child holds. The list stores no rows and has no position of its
 * own, so callers go through its children. Nested lists are walked down to their leaves.
 */
#include "runtime/cache/cache_list.h"

#include <gtest/gtest.h>

#include "cache_test_support.h"
#include "runtime/cache/kv_cache_error.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/mamba_cache.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using testing::fatalPattern;
using testing::range;
using testing::tokenIds;
using testing::tokenIdsOf;

// The ids 0 to tokens - 1 serve as both keys and values, so a test can read back which rows
// survived.
std::shared_ptr<KVCacheSimple> simpleWith(int tokens) {
  auto cache = std::make_shared<KVCacheSimple>();
  cache->update(tokenIds(0, tokens), tokenIds(0, tokens));
  return cache;
}

TEST(CacheList, TrimsOnlyWhenEveryChildCan) {
  auto mamba = std::make_shared<MambaCache>();
  auto simple = simpleWith(10);
  auto list = CacheList::of(mamba, simple);
  EXPECT_FALSE(list->isTrimmable());
  // Trimming only the attention child would leave the state-space child ahead of it.
  EXPECT_EQ(list->trim(3), 0);
  EXPECT_EQ(simple->offset(), 10);

  auto a = simpleWith(10);
  auto b = simpleWith(10);
  auto both = CacheList::of(a, b);
  EXPECT_TRUE(both->isTrimmable());
  EXPECT_EQ(both->trim(3), 3);
  EXPECT_EQ(a->offset(), 7);
  EXPECT_EQ(b->offset(), 7);
}

TEST(CacheList, Empty) {
  CacheList list({});
  EXPECT_TRUE(list.state().empty());
  // With no child to object, an empty list counts as trimmable, yet it has nothing to trim and
  // reports 0.
  EXPECT_TRUE(list.isTrimmable());
  EXPECT_EQ(list.trim(2), 0);
}

TEST(CacheList, OwnPositionStaysZero) {
  auto simple = simpleWith(6);
  auto list = CacheList::of(std::make_shared<MambaCache>(), simple);
  EXPECT_EQ(list->offset(), 0);
  EXPECT_TRUE(list->ropeOffset().isScalar());
  EXPECT_EQ(list->ropeOffset().scalarValue(), 0);
  EXPECT_FALSE(list->maxSize());
  // Indexing gives the shared child itself, not a copy, so changes through it reach the original
  // cache.
  EXPECT_EQ((*list)[1].get(), simple.get());
}

TEST(CacheList, CopyCopiesEveryChild) {
  auto list = CacheList::of(simpleWith(5), simpleWith(5));
  auto copy = std::dynamic_pointer_cast<CacheList>(list->copy());
  ASSERT_TRUE(copy);
  (*copy)[0]->trim(2);
  EXPECT_EQ((*list)[0]->offset(), 5);
  EXPECT_EQ((*copy)[0]->offset(), 3);
}

TEST(CacheList, MapChildrenReplacesLeavesAndKeepsNestedLists) {
  auto nested = CacheList::of(simpleWith(1), simpleWith(1));
  CacheList list({simpleWith(1), nested});
  int calls = 0;
  list.mapChildren([&](const std::shared_ptr<KVCache>&) -> std::shared_ptr<KVCache> {
    ++calls;
    return std::make_shared<KVCacheSimple>();
  });
  // One direct leaf and two inside the nested list. The nested list object is kept and its leaves
  // swapped, so pointers to it stay valid and see the fresh caches at offset 0.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(list[1].get(), nested.get());
  EXPECT_EQ((*nested)[0]->offset(), 0);
}

TEST(CacheList, RewriteLeavesTellsEachPath) {
  auto nested = CacheList::of(simpleWith(1), simpleWith(2));
  CacheList list({std::make_shared<MambaCache>(), nested});
  std::vector<std::vector<int>> paths;
  // The given {5} is the prefix of each path, followed by the child index at each level: the
  // second leaf of the nested list is {5, 1, 1}.
  list.rewriteLeaves({5}, [&](const KVCacheLeaf& leaf) {
    paths.push_back(leaf.path);
    return leaf.cache;
  });
  EXPECT_EQ(paths, (std::vector<std::vector<int>>{{5, 0}, {5, 1, 0}, {5, 1, 1}}));
  EXPECT_EQ(list[1].get(), nested.get());
}

TEST(CacheList, StateRoundTripHandsEachChildItsArrays) {
  auto mamba = std::make_shared<MambaCache>();
  mamba->setSlot(0, mx::array({3.0f}));
  mamba->setSlot(1, mx::array({4.0f}));
  auto simple = simpleWith(4);
  auto empty = std::make_shared<KVCacheSimple>();
  CacheList list({mamba, empty, simple});
  auto state = list.state();
  // Two arrays from the first child, none from the empty one and two from the last.
  ASSERT_EQ(state.size(), 4u);
  for (auto& a : state) {
    a = mx::copy(a);
    mx::eval(a);
  }
  // The empty child in the middle must take nothing, or the last child would receive the wrong
  // arrays.
  list.setState(state);
  EXPECT_EQ(testing::values<float>(*(*mamba)[1]).front(), 4.0f);
  EXPECT_EQ(tokenIdsOf(simple->state()[0]), range(0, 4));
  EXPECT_TRUE(empty->state().empty());

  try {
    // A count that does not match the children is refused with an exception the caller can catch,
    // not a fatal check.
    list.setState({state[0]});
    FAIL();
  } catch (const KVCacheError& e) {
    EXPECT_EQ(e.message(), "CacheList state has 1 arrays but its children hold 4.");
  }
}

TEST(CacheList, PrepareAndFinalizeReachTheChildren) {
  auto mamba = std::make_shared<MambaCache>();
  std::vector<std::shared_ptr<KVCache>> caches{CacheList::of(mamba)};
  // The lengths reach the nested child for the duration of the callback and are gone afterwards.
  withPreparedCache(caches, std::vector<int>{2},
                    [&] { EXPECT_EQ(mamba->lengthsValues(), (std::vector<int>{2})); });
  EXPECT_FALSE(mamba->lengthsValues());
}

TEST(CacheListDeathTest, FatalChecks) {
  CacheList list({simpleWith(1)});
  auto k = mx::zeros({1, 1, 1, 1});
  EXPECT_DEATH(list.update(k, k),
               fatalPattern("CacheList should not use update(keys:values:) - use subscript access "
                            "instead"));
  EXPECT_DEATH(list[1], fatalPattern("CacheList index 1 is outside 0..<1"));
}

}  // namespace
}  // namespace corlith

/*
 * Drives slot-based caches through filling, masking, saving, restoring, extending and
 * checkpointing, and checks what can be read back. State and meta state work as a pair: the state
 * lists the arrays of the filled slots, and the meta texts say how many slots there are and where
 * those arrays belong. Left padding and lengths are per-row data that masks are built from and
 * that advance, finalize and a checkpoint restore change. The last test covers calls that end the
 * process instead of returning.
 */
#include <gtest/gtest.h>

#include "cache_test_support.h"
#include "runtime/cache/arrays_cache.h"
#include "runtime/cache/mamba_cache.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using testing::fatalPattern;
using testing::maskRows;
using testing::values;
using Rows = std::vector<std::string>;

TEST(MambaCache, Fresh) {
  MambaCache cache;
  EXPECT_EQ(cache.slotCount(), 2);
  EXPECT_FALSE(cache[0]);
  EXPECT_FALSE(cache[1]);
  EXPECT_TRUE(cache.state().empty());
  // The first text is the slot count and the second lists the filled slots, so an empty cache
  // still writes a second text, with nothing in it.
  EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"2", ""}));
  EXPECT_EQ(cache.batchSize(), 1);
  EXPECT_FALSE(cache.makeMask(5));
  EXPECT_FALSE(cache.isTrimmable());
  EXPECT_EQ(cache.trim(4), 0);
  EXPECT_FALSE(createSSMMask(mx::zeros({1, 5, 4}), nullptr));
}

TEST(MambaCache, OneSlotRoundTrip) {
  MambaCache cache;
  // Slot 0 stays empty, so the saved array is first in the state although its slot is 1. The "1"
  // in the meta state is what puts it back in the right place.
  cache.setSlot(1, mx::array({1.0f, 2.0f}, {1, 2}));
  ASSERT_EQ(cache.state().size(), 1u);
  EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"2", "1"}));
  MambaCache restored;
  restored.restoreFromMetaState(cache.state(), cache.metaState());
  EXPECT_FALSE(restored[0]);
  ASSERT_TRUE(restored[1]);
  EXPECT_EQ(values<float>(*restored[1]), (std::vector<float>{1, 2}));
}

TEST(ArraysCache, MaskTable) {
  struct Case {
    std::optional<std::vector<int>> leftPadding;
    std::optional<std::vector<int>> lengths;
    int advance;
    Rows rows;
  };
  // Each string is one batch row with one character per position. Padding of 2 in 4 positions
  // gives 0011, and a length of 3 gives 1110. In the last case, advancing by 2 uses up the padding
  // of 2, so no position stays masked.
  std::vector<Case> cases{
      {std::vector<int>{2, 0}, std::nullopt, 0, {"0011", "1111"}},
      {std::nullopt, std::vector<int>{3, 1}, 0, {"1110", "1000"}},
      {std::vector<int>{2, 0}, std::vector<int>{3, 1}, 0, {"0011", "1111"}},  // padding wins
      {std::vector<int>{2, 0}, std::nullopt, 2, {"1111", "1111"}},
  };
  for (const auto& c : cases) {
    MambaCache cache(c.leftPadding);
    cache.prepare(c.lengths);
    cache.advance(c.advance);
    auto mask = createSSMMask(mx::zeros({2, 4, 8}), &cache);
    ASSERT_TRUE(mask);
    EXPECT_EQ(maskRows(*mask), c.rows);
  }
  MambaCache advanced(std::vector<int>{2, 0});
  advanced.advance(2);
  // Advance subtracts from every entry and does not stop at zero: 2 - 2 = 0 and 0 - 2 = -2.
  EXPECT_EQ(advanced.leftPaddingValues(), (std::vector<int>{0, -2}));
  EXPECT_FALSE(advanced.lengthsValues());
}

TEST(ArraysCache, MetaStateLayouts) {
  MambaCache cache;
  cache.setSlot(0, mx::zeros({2, 3}));
  cache.setSlot(1, mx::zeros({2, 5}));
  cache.prepare(std::vector<int>{3, 1});
  // Padding has the third place and lengths the fourth, so unset padding leaves an empty text that
  // keeps the lengths in position.
  EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"2", "0,1", "", "3,1"}));
  cache.setLeftPadding(mx::array({1, 0}));
  EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"2", "0,1", "1,0", "3,1"}));
  // Finalize drops padding and lengths together, which brings the layout back to two texts while
  // the slots stay filled.
  cache.finalize();
  EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"2", "0,1"}));
  // Restoring brings padding and lengths back.
  MambaCache restored;
  restored.restoreFromMetaState(cache.state(), {"2", "0,1", "", "4,2"});
  EXPECT_FALSE(restored.leftPadding());
  EXPECT_EQ(restored.lengthsValues(), (std::vector<int>{4, 2}));
}

TEST(ArraysCache, RestoreTable) {
  auto a = mx::array({1.0f});
  auto b = mx::array({2.0f});
  struct Case {
    std::vector<std::string> meta;
    std::vector<std::optional<float>> slots;
  };
  // Indices pair with the arrays a = 1 and b = 2 in order. An unreadable piece takes no array, so
  // "2,x,0" puts a in slot 2 and b in slot 0. A negative index does use one up, so "-1,1" loses a
  // and puts b in slot 1.
  std::vector<Case> cases{
      {{"2"}, {1.0f, 2.0f}},                         // older layout
      {{"3", "2,x,0"}, {2.0f, std::nullopt, 1.0f}},  // unreadable piece skipped
      {{"2", "1,5"}, {std::nullopt, 1.0f}},          // index beyond the slots ignored
      {{"2", "0,1,1"}, {1.0f, 2.0f}},                // index beyond the arrays ignored
      {{"-3", "0"}, {}},                             // negative count: no slots
      {{"2", "-1,1"}, {std::nullopt, 2.0f}},         // negative index skipped
      {{"99999999999", "0"}, {1.0f, 2.0f}},          // not a count: older layout
  };
  for (const auto& c : cases) {
    ArraysCache cache(2);
    cache.restoreFromMetaState({a, b}, c.meta);
    // A count mismatch must stop the test here, because the loop would then index outside the
    // slots, which is fatal.
    ASSERT_EQ(cache.slotCount(), static_cast<int>(c.slots.size())) << c.meta[0];
    for (size_t i = 0; i < c.slots.size(); ++i) {
      ASSERT_EQ(cache[i].has_value(), c.slots[i].has_value()) << c.meta[0] << " slot " << i;
      if (c.slots[i]) {
        EXPECT_EQ(values<float>(*cache[i]).front(), *c.slots[i]);
      }
    }
  }
}

TEST(ArraysCache, MetadataTexts) {
  auto parsed = ArraysCache::metadataArray({"x", "x", "1,,a,3"}, 2);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(values<int>(*parsed), (std::vector<int>{1, 3}));
  EXPECT_FALSE(ArraysCache::metadataArray({"x", "x", ""}, 2));
  EXPECT_FALSE(ArraysCache::metadataArray({"x"}, 2));
  // 4294967296 is 2 to the power 32 and does not fit a 32-bit int. It is dropped, not wrapped to
  // 0.
  auto wide = ArraysCache::metadataArray({"4294967296,7,-2"}, 0);
  EXPECT_EQ(values<int>(*wide), (std::vector<int>{7, -2}));
  EXPECT_FALSE(ArraysCache::serializeMetadata(std::nullopt));
  EXPECT_EQ(ArraysCache::serializeMetadata(mx::array({0, 3, 5})), "0,3,5");
  // An empty array gives an empty text where an absent one gives none, yet metadataArray reads an
  // empty text back as absent.
  EXPECT_EQ(ArraysCache::serializeMetadata(mx::zeros({0}, mx::int32)), "");
}

TEST(ArraysCache, ExtendFillsAbsentSidesWithZeros) {
  ArraysCache two(2);
  two.setSlot(0, mx::ones({2, 3}));
  ArraysCache one(2);
  one.setSlot(1, mx::full({1, 4}, 5.0f));
  // The batches are 2 and 1 rows. Slot 0 gains one row of 3 zeros after its ones, and slot 1 gets
  // 2 rows of 4 zeros before the fives, so both slots end with 3 rows.
  two.extend(one);
  ASSERT_TRUE(two[0] && two[1]);
  EXPECT_EQ(values<float>(*two[0]), (std::vector<float>{1, 1, 1, 1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(values<float>(*two[1]), (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 5, 5, 5, 5}));
  EXPECT_EQ(two.batchSize(), 3);

  // Rows are picked by index in the order given, so the zero-filled row 2 comes out before row 0.
  two.filter(mx::array({2, 0}));
  EXPECT_EQ(values<float>(*two[0]), (std::vector<float>{0, 0, 0, 1, 1, 1}));
}

TEST(MambaCache, SpeculativeCheckpoint) {
  MambaCache cache;
  cache.prepare(std::vector<int>{5, 4});
  cache.setSlot(0, mx::array({9.0f}));
  cache.setSlot(1, mx::array({9.0f}));
  // The last argument is held until the restore, which then takes 3 off each length: 5 becomes 2
  // and 4 becomes 1.
  cache.saveSpeculativeCheckpoint(mx::array({1.0f}), mx::array({2.0f}), 3);
  EXPECT_TRUE(cache.hasSpeculativeCheckpoint());
  EXPECT_EQ(cache.lengthsValues(), (std::vector<int>{5, 4}));  // the cache itself is unchanged
  EXPECT_EQ(values<float>(*cache[0]).front(), 9.0f);
  EXPECT_FALSE(std::dynamic_pointer_cast<MambaCache>(cache.copy())->hasSpeculativeCheckpoint());

  EXPECT_TRUE(cache.restoreSpeculativeCheckpoint());
  EXPECT_EQ(cache.lengthsValues(), (std::vector<int>{2, 1}));
  EXPECT_EQ(values<float>(*cache[0]).front(), 1.0f);
  EXPECT_EQ(values<float>(*cache[1]).front(), 2.0f);
  // The first restore used the checkpoint up, so there is nothing left to go back to.
  EXPECT_FALSE(cache.restoreSpeculativeCheckpoint());
  cache.saveSpeculativeCheckpoint(mx::array({1.0f}), mx::array({2.0f}), 1);
  cache.discardSpeculativeCheckpoint();
  EXPECT_FALSE(cache.hasSpeculativeCheckpoint());
}

TEST(ArraysCache, CopyHasItsOwnSlots) {
  MambaCache cache(std::vector<int>{1});
  cache.setSlot(0, mx::array({1.0f}));
  cache.setOffset(4);
  auto copy = std::dynamic_pointer_cast<MambaCache>(cache.copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->offset(), 4);
  EXPECT_EQ(copy->leftPaddingValues(), (std::vector<int>{1}));
  copy->setSlot(0, mx::array({7.0f}));
  EXPECT_EQ(values<float>(*cache[0]).front(), 1.0f);
  EXPECT_FALSE((*copy)[1]);
}

TEST(ArraysCacheDeathTest, FatalChecks) {
  MambaCache cache;
  auto k = mx::zeros({1, 1, 1, 2});
  // Each death check runs its statement in a child process, so the cache here stays usable for the
  // next check.
  EXPECT_DEATH(cache.update(k, k),
               fatalPattern("update(keys:values:) must be implemented by subclass"));
  EXPECT_DEATH(cache[2], fatalPattern("ArraysCache slot index 2 is outside 0..<2"));
  EXPECT_DEATH(cache.setSlot(-1, k), fatalPattern("ArraysCache slot index -1 is outside 0..<2"));
  EXPECT_DEATH(cache.makeMask(-1),
               fatalPattern("ArraysCache makeMask needs a non-negative count, got -1"));
}

}  // namespace
}  // namespace corlith

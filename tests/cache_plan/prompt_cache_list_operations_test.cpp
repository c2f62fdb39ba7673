/*
 * Checks the operations that act on a whole list of layer caches: building it, trimming it,
 * rewinding a speculative step and discarding checkpoints. Trims and rewinds treat the list as a
 * unit, so one layer that cannot comply makes the call return 0. A rewind also uses up the
 * checkpoint that a state-space layer saved before the step.
 */
#include "runtime/cache/prompt/prompt_cache_list_operations.h"

#include <gtest/gtest.h>

#include "runtime/cache/arrays_cache.h"
#include "runtime/cache/cache_list.h"
#include "runtime/cache/config/kv_cache_configuration_error.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "support.h"

namespace corlith {
namespace {

using test::simpleWith;
namespace mx = mlx::core;

// The checkpoint is taken at offset 5 and the offset then moves to 6, so a successful one-token
// rewind must bring it back to 5.
std::shared_ptr<MambaCache> mambaWithCheckpoint() {
  auto m = std::make_shared<MambaCache>();
  m->setSlot(0, mx::ones({1, 2}));
  m->setSlot(1, mx::ones({1, 2}));
  m->setOffset(5);
  m->saveSpeculativeCheckpoint(mx::zeros({1, 2}), mx::zeros({1, 2}), 0);
  m->setOffset(6);  // the step went on past the checkpoint
  return m;
}

TEST(PromptCacheListOperationsTest, MakeWithLayerCount) {
  auto plain = makePromptCacheWithLayerCount(3, std::nullopt);
  ASSERT_EQ(plain.size(), 3u);
  for (auto& c : plain) EXPECT_EQ(c->typeName(), "KVCacheSimple");
  auto bounded = makePromptCacheWithLayerCount(3, 100);
  for (auto& c : bounded) {
    auto r = std::dynamic_pointer_cast<RotatingKVCache>(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->maxCacheSize(), 100);
    EXPECT_EQ(r->keep(), 4);
    EXPECT_EQ(r->capacityOrigin(), RotatingKVCache::CapacityOrigin::requested);
  }
  // A layer count of zero or below gives an empty list, whereas a size bound of 0 is refused with
  // an error.
  EXPECT_TRUE(makePromptCacheWithLayerCount(0, 100).empty());
  EXPECT_TRUE(makePromptCacheWithLayerCount(-4, std::nullopt).empty());
  EXPECT_THROW(makePromptCacheWithLayerCount(2, 0), KVCacheConfigurationError);
}

TEST(PromptCacheListOperationsTest, TrimAllOrNothing) {
  // The attention layer alone could give up 2 of its 5 tokens, but the MambaCache cannot, so the
  // first layer must stay at 5.
  std::vector<std::shared_ptr<KVCache>> stuck{simpleWith(5), std::make_shared<MambaCache>()};
  EXPECT_EQ(trimPromptCache(stuck, 2), 0);
  EXPECT_EQ(stuck[0]->offset(), 5);
  std::vector<std::shared_ptr<KVCache>> small{simpleWith(3), simpleWith(3)};
  // The request is cut to what the layers hold: 5 asked, 3 held, 3 removed.
  EXPECT_EQ(trimPromptCache(small, 5), 3);
  EXPECT_EQ(small[1]->offset(), 0);
  EXPECT_EQ(trimPromptCache({}, 1), 0);
}

TEST(PromptCacheListOperationsTest, RewindRefusals) {
  EXPECT_EQ(rewindSpeculativePromptCache({simpleWith(3)}, 2), 0);
  auto arrays = std::make_shared<ArraysCache>(2);
  EXPECT_EQ(rewindSpeculativePromptCache({simpleWith(3), arrays}, 1), 0);
  auto bare = std::make_shared<MambaCache>();
  EXPECT_EQ(rewindSpeculativePromptCache({simpleWith(3), bare}, 1), 0);
  auto empty = std::make_shared<KVCacheSimple>();
  auto m = mambaWithCheckpoint();
  // The empty attention cache has no token to give back, so the call must refuse before it uses up
  // the other layer's checkpoint.
  EXPECT_EQ(rewindSpeculativePromptCache({empty, m}, 1), 0);
  EXPECT_TRUE(m->hasSpeculativeCheckpoint());
  // Nothing to rewind: no caches, or only an empty composite.
  EXPECT_EQ(rewindSpeculativePromptCache({}, 1), 0);
  EXPECT_EQ(rewindSpeculativePromptCache(
                {std::make_shared<CacheList>(std::vector<std::shared_ptr<KVCache>>{})}, 1),
            0);
}

TEST(PromptCacheListOperationsTest, RewindThroughCheckpointsAndComposites) {
  auto s = simpleWith(4);
  auto m = mambaWithCheckpoint();
  std::vector<std::shared_ptr<KVCache>> caches{s, m};
  EXPECT_EQ(rewindSpeculativePromptCache(caches, 1), 1);
  EXPECT_EQ(s->offset(), 3);
  EXPECT_EQ(m->offset(), 5);
  EXPECT_FALSE(m->hasSpeculativeCheckpoint());
  // With the checkpoint used up, a second rewind returns 0 although the attention cache still
  // holds 3 tokens.
  EXPECT_EQ(rewindSpeculativePromptCache(caches, 1), 0);

  // A hybrid layer (state-space and attention under one composite) rewinds through its leaves.
  auto inner = simpleWith(4);
  auto innerMamba = mambaWithCheckpoint();
  std::vector<std::shared_ptr<KVCache>> hybrid{CacheList::of(innerMamba, inner)};
  EXPECT_EQ(rewindSpeculativePromptCache(hybrid, 1), 1);
  EXPECT_EQ(inner->offset(), 3);
  EXPECT_FALSE(innerMamba->hasSpeculativeCheckpoint());

  auto again = mambaWithCheckpoint();
  std::vector<std::shared_ptr<KVCache>> nested{CacheList::of(again), simpleWith(2)};
  // Discarding reaches a checkpoint inside a composite, after which the list can no longer be
  // rewound.
  discardSpeculativePromptCacheCheckpoints(nested);
  EXPECT_FALSE(again->hasSpeculativeCheckpoint());
  EXPECT_EQ(rewindSpeculativePromptCache(nested, 1), 0);
}

}  // namespace
}  // namespace corlith

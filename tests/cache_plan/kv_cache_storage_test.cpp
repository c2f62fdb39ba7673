/*
 * Runs a plan against a storage that owns the layer caches and a count of processed tokens. The
 * storage does not see updates made directly on its caches, so callers commit the tokens
 * afterwards, and the plan uses that count to decide when to convert layers. Rounds add
 * speculative tokens: a round is begun, its caches are updated, and then it is committed in part
 * or rolled back. A committed round can be rewound later, even when a ring had to overwrite old
 * entries.
 */
#include "runtime/cache/config/kv_cache_storage.h"

#include <gtest/gtest.h>

#include "runtime/cache/cache_list.h"
#include "runtime/cache/config/kv_cache_round.h"
#include "runtime/cache/config/kv_cache_strategy_application.h"
#include "runtime/cache/config/kv_cache_tree.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "support.h"

namespace corlith {
namespace {

using test::expectConfigError;
using test::simpleWith;
using test::tokens;
using Capacity = KVCacheConfiguration::Capacity;
using Strategy = KVCacheConfiguration::Strategy;
using Policy = KVCacheConfiguration::CompatibilityPolicy;
using State = KVCacheLayerStatus::State;
using Reason = KVCacheLayerStatus::Reason;
namespace mx = mlx::core;

// Sets the offset alone and leaves the slots empty, which is enough for tests that look at
// counting.
std::shared_ptr<MambaCache> mambaAt(int offset) {
  auto cache = std::make_shared<MambaCache>();
  cache->setOffset(offset);
  return cache;
}

KVCachePlan affinePlan(int64_t start, Policy policy = Policy::allowPartial) {
  return KVCachePlan(KVCacheConfiguration{
      std::nullopt, Strategy::affine(AffineKVCacheConfiguration(4, 64, start)), policy});
}

TEST(KVCacheStorageTest, ProcessedCountGivenOrInferred) {
  // The offsets disagree on purpose: the state-space cache stays at 0 while the attention caches
  // are at 40. The inferred count follows the attention caches, and a given count, such as 7, is
  // taken as it is.
  std::vector<std::shared_ptr<KVCache>> hybrid{simpleWith(40), mambaAt(0), simpleWith(40)};
  EXPECT_EQ(KVCacheStorage(hybrid, KVCachePlan::disabled, 7).processedTokenCount(), 7);
  EXPECT_EQ(KVCacheStorage(hybrid, KVCachePlan::disabled).processedTokenCount(), 40);
  // Without an attention cache the state-space offsets are used, and 5 and 3 give 3.
  EXPECT_EQ(KVCacheStorage({mambaAt(5), mambaAt(3)}, KVCachePlan::disabled).processedTokenCount(),
            3);
  EXPECT_EQ(KVCacheStorage({}, KVCachePlan::disabled).processedTokenCount(), 0);
  KVCacheStorage storage(hybrid, KVCachePlan::disabled);
  EXPECT_TRUE(storage.nativeAttentionOffsetsAreAligned());
  // Moves the count to 41 while the caches stay at 40, which is what breaks the alignment.
  storage.commitProcessedTokens(1);
  EXPECT_FALSE(storage.nativeAttentionOffsetsAreAligned());
}

TEST(KVCacheStorageTest, DisabledPlanBecomesTerminalAtOnce) {
  KVCacheStorage storage({simpleWith(3)}, KVCachePlan::disabled);
  auto before = storage.cache()[0];
  KVCachePlan::disabled.apply(storage);
  EXPECT_TRUE(storage.isApplicationTerminal());
  // Applying again after the terminal state must leave the same cache object in place, as the
  // pointer comparison below shows.
  KVCachePlan::disabled.apply(storage);
  EXPECT_EQ(storage.cache()[0], before);
  EXPECT_FALSE(KVCachePlan::disabled.report(storage));
  EXPECT_FALSE(KVCachePlan::disabled.applyAndValidate(storage));
}

TEST(KVCacheStorageTest, AffinePlanWaitsForItsStartThenConverts) {
  // The start of 64 lies beyond the 10 tokens held now, so both layers are first reported as
  // pending. Another 55 tokens bring them to 65, past the start.
  auto plan = affinePlan(64);
  std::vector<std::shared_ptr<KVCache>> caches{simpleWith(10), simpleWith(10)};
  KVCacheStorage storage(caches, plan);
  plan.validated(storage);
  auto result = plan.applyAndValidate(storage);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->pendingLayerCount, 2);
  EXPECT_EQ(result->convertedLayerCount, 0);
  EXPECT_FALSE(storage.isApplicationTerminal());
  // Grow to 65 tokens.
  for (const auto& c : storage.cache()) {
    auto [k, v] = tokens(55);
    c->update(k, v);
  }
  // The updates above moved the caches but not the storage's count. Without this commit the plan
  // would still see 10 tokens and keep waiting.
  storage.commitProcessedTokens(55);
  plan.apply(storage);
  EXPECT_TRUE(storage.isApplicationTerminal());
  // Conversion puts new cache objects into the storage, so the list has to be read again here.
  for (const auto& c : storage.cache())
    EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(c)) << c->typeName();
  auto report = plan.report(storage);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->processedTokenCount, 65);
  EXPECT_EQ(report->compressedLayerCount(), 2);
  // New caches have not been through the plan, so replacing them clears the terminal state.
  storage.replace({simpleWith(1)});
  EXPECT_FALSE(storage.isApplicationTerminal());
}

TEST(KVCacheStorageTest, ValidationErrorLeavesStorageUnchanged) {
  // Simple caches have no bound, so neither layer can meet a capacity of 512. Building the storage
  // is allowed; the mismatch is reported on validation.
  auto plan = KVCachePlan(KVCacheConfiguration{.capacity = Capacity(512, 4)});
  KVCacheStorage storage({simpleWith(2), simpleWith(2)}, plan);
  expectConfigError([&] { plan.validated(storage); }, "incompatibleCapacity",
                    "KV-cache capacity 512 is not realized by 2 attention layer(s).");
  expectConfigError([&] { plan.applyAndValidate(storage); }, "incompatibleCapacity",
                    "KV-cache capacity 512 is not realized by 2 attention layer(s).");
  EXPECT_FALSE(storage.isApplicationTerminal());
}

TEST(KVCacheStorageTest, TrimRewindAndEmittedLength) {
  KVCacheStorage storage({simpleWith(20), simpleWith(20)}, KVCachePlan::disabled);
  EXPECT_EQ(storage.trim(5), 5);
  EXPECT_EQ(storage.processedTokenCount(), 15);
  // A rewind that cannot be done in full is refused whole: 2 gives 0 and leaves the count at 15,
  // while 1 succeeds.
  EXPECT_EQ(storage.rewindSpeculative(2), 0);
  EXPECT_EQ(storage.processedTokenCount(), 15);
  EXPECT_EQ(storage.rewindSpeculative(1), 1);
  EXPECT_EQ(storage.processedTokenCount(), 14);

  // A state-space cache cannot be trimmed, so the whole storage refuses. Trimming the other layer
  // alone would leave the two at different positions.
  KVCacheStorage stuck({simpleWith(20), mambaAt(20)}, KVCachePlan::disabled);
  EXPECT_EQ(stuck.trim(5), 0);
  EXPECT_EQ(stuck.processedTokenCount(), 20);

  auto ring = std::make_shared<RotatingKVCache>(4096, 0);
  KVCacheStorage lengths({ring, simpleWith(1)}, KVCachePlan::disabled, 5000);
  // The ring cannot hold more than its 4096 entries, so its length is capped there. The other two
  // calls return the count of 5000, and the index of -1 belongs to no layer.
  EXPECT_EQ(lengths.emittedLength(0), 4096);
  EXPECT_EQ(lengths.emittedLength(1), 5000);
  EXPECT_EQ(lengths.emittedLength(-1), 5000);
}

TEST(KVCacheStorageTest, CopyIsIndependent) {
  KVCacheStorage storage({simpleWith(20)}, KVCachePlan::disabled);
  KVCachePlan::disabled.apply(storage);
  auto copy = storage.copy();
  EXPECT_EQ(copy->processedTokenCount(), 20);
  EXPECT_TRUE(copy->isApplicationTerminal());
  // The copy has its own caches, so 20 - 5 = 15 shows up in the copy alone.
  copy->trim(5);
  EXPECT_EQ(storage.cache()[0]->offset(), 20);
  EXPECT_EQ(copy->cache()[0]->offset(), 15);
}

TEST(KVCacheStorageRoundTest, RefusedForCompositeOrStateSpace) {
  // Rounds need layers that can drop tokens one by one. A composite or a state-space layer makes
  // the storage return no round, and nothing is left open.
  KVCacheStorage composite({CacheList::of(simpleWith(2))}, KVCachePlan::disabled);
  EXPECT_FALSE(composite.beginRound(3));
  KVCacheStorage hybrid({simpleWith(2), mambaAt(2)}, KVCachePlan::disabled);
  EXPECT_FALSE(hybrid.beginRound(3));
  EXPECT_FALSE(hybrid.roundIsOpen());
}

TEST(KVCacheStorageRoundTest, AppendOnlyCommitAndRollback) {
  KVCacheStorage storage({simpleWith(10), simpleWith(10)}, KVCachePlan::disabled);
  auto round = storage.beginRound(5);
  ASSERT_TRUE(round);
  for (const auto& c : round->caches()) {
    auto [k, v] = tokens(5);
    c->update(k, v);
  }
  // Each cache went from 10 to 15. Keeping 3 of the 5 new positions drops 2 and leaves both at 13.
  auto commit = storage.commit(round, 3);
  EXPECT_EQ(commit, (KVCacheRoundCommit{3, 2, {13, 13}}));
  EXPECT_EQ(storage.processedTokenCount(), 13);
  EXPECT_FALSE(storage.roundIsOpen());

  auto second = storage.beginRound(5);
  for (const auto& c : second->caches()) {
    auto [k, v] = tokens(5);
    c->update(k, v);
  }
  // A rollback is a commit of none: all 5 positions go and the offsets return to 13.
  EXPECT_EQ(storage.rollback(second), (KVCacheRoundCommit{0, 5, {13, 13}}));
  // No record: a rewind is the plain trim.
  EXPECT_EQ(storage.rewindLastRound(2), 2);
  EXPECT_EQ(storage.processedTokenCount(), 11);
}

// Returns the first array of the view, so a comparison made with it leaves the second one out. The
// view is read without a check and must exist.
mx::array ringContents(const RotatingKVCache& ring) {
  auto view = ring.logicalView(ring.maxCacheSize());
  return view->first;
}

TEST(KVCacheStorageRoundTest, RotatingRoundWithoutOverwrite) {
  auto ring = std::make_shared<RotatingKVCache>(8, 0);
  auto [k0, v0] = tokens(3, 4, 1);
  ring->update(k0, v0);
  KVCacheStorage storage({ring}, KVCachePlan::disabled);
  auto round = storage.beginRound(4);
  ASSERT_TRUE(round);
  auto [k, v] = tokens(4, 4, 1, 10.f);
  // The update goes to a staged cache. The caller sees 3 + 4 = 7 positions at once, while the ring
  // itself stays at 3 until the commit.
  auto seen = round->caches()[0]->update(k, v);
  EXPECT_EQ(seen.first.shape(2), 7);
  EXPECT_EQ(ring->offset(), 3);
  auto commit = storage.commit(round, 4);
  EXPECT_EQ(commit.committedPositions, 4);
  EXPECT_EQ(ring->offset(), 7);
  // The 7 positions fit in the ring of 8, so nothing was overwritten and the rewind only moves
  // back from 7 to 5.
  EXPECT_EQ(storage.rewindLastRound(2), 2);
  EXPECT_EQ(ring->offset(), 5);
}

TEST(KVCacheStorageRoundTest, RotatingRewindRestoresOverwrittenRing) {
  // The fixed seed makes both rings start with the same 6 tokens, so any later difference comes
  // from the rounds.
  auto build = [] {
    auto ring = std::make_shared<RotatingKVCache>(8, 0);
    mx::random::seed(3);
    auto [k0, v0] = tokens(6, 4, 1);
    ring->update(k0, v0);
    return ring;
  };
  mx::random::seed(9);
  // The same new tokens go into both rings, which leaves the number committed as the one
  // difference.
  auto [k, v] = tokens(4, 4, 1, 10.f);

  auto ring = build();
  KVCacheStorage storage({ring}, KVCachePlan::disabled);
  auto round = storage.beginRound(4);
  round->caches()[0]->update(k, v);
  // 6 + 4 = 10 positions pass the size of 8, so positions 0 and 1 are overwritten. Rewinding by 1
  // must bring position 1 back, since a ring at 9 holds positions 1 to 8.
  storage.commit(round, 4);
  EXPECT_EQ(storage.processedTokenCount(), 10);
  EXPECT_EQ(storage.rewindLastRound(1), 1);
  EXPECT_EQ(storage.processedTokenCount(), 9);
  EXPECT_EQ(ring->offset(), 9);

  auto reference = build();
  KVCacheStorage other({reference}, KVCachePlan::disabled);
  auto r2 = other.beginRound(4);
  r2->caches()[0]->update(k, v);
  // Committing 3 directly gives the state that committing 4 and rewinding 1 has to match, in
  // contents as well as offset.
  other.commit(r2, 3);
  EXPECT_EQ(reference->offset(), 9);
  EXPECT_TRUE(mx::array_equal(ringContents(*ring), ringContents(*reference)).item<bool>());
}

TEST(KVCacheStorageRoundTest, RewindLargerThanCommittedIsBounded) {
  auto ring = std::make_shared<RotatingKVCache>(8, 0);
  auto [k0, v0] = tokens(6, 4, 1);
  ring->update(k0, v0);
  KVCacheStorage storage({ring}, KVCachePlan::disabled);
  auto round = storage.beginRound(4);
  auto [k, v] = tokens(4, 4, 1);
  round->caches()[0]->update(k, v);
  storage.commit(round, 2);
  // The record covers the last round only, so a request for 10 stops at the 2 committed and the
  // ring returns to 6.
  EXPECT_EQ(storage.rewindLastRound(10), 2);
  EXPECT_EQ(ring->offset(), 6);
}

TEST(KVCacheStorageRoundDeathTest, StagedCacheIsRoundScoped) {
  // Built directly on a ring, without a storage, because these calls must fail whether or not a
  // round is open.
  auto staged = std::make_shared<RotatingStagedKVCache>(std::make_shared<RotatingKVCache>(8, 0));
  EXPECT_DEATH(staged->copy(), "RotatingStagedKVCache is round-scoped and cannot be copied");
  // The expected text is a regular expression, so the brackets around the count are escaped to
  // match as plain characters.
  EXPECT_DEATH(staged->setState({mx::array(1), mx::array(2)}),
               "RotatingStagedKVCache is round-scoped and cannot be restored from state \\(2 "
               "arrays\\)");
  EXPECT_DEATH(staged->setMetaState({"a"}), "cannot be restored from metaState \\(1 values\\)");
}

}  // namespace
}  // namespace corlith

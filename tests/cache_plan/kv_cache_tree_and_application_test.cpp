/*
 * Checks how a KV-cache configuration is matched against a model's caches: nested cache lists are
 * flattened into addressed leaves, leaves are judged against the requested strategy and capacity,
 * and eligible ones are converted. Small builders supply the configurations and caches, and the
 * tests compare the resulting paths, states, counts and exact error texts. A distinction that runs
 * through the checks is whether a rotating window came with the model or was created for a
 * requested capacity. Conversion swaps the pointers held in the passed vector or list, so the
 * tests look at the container again after a call.
 */
#include <gtest/gtest.h>

#include "runtime/cache/cache_list.h"
#include "runtime/cache/chunked_kv_cache.h"
#include "runtime/cache/config/kv_cache_plan.h"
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
using CapacitySource = KVCacheLayerStatus::CapacitySource;
using TQ = TurboQuantKVCacheConfiguration;
using Caches = std::vector<std::shared_ptr<KVCache>>;

// The capacity is left empty, so only the strategy part of the rules is exercised. `start` is the
// token count a layer must reach before it is converted; a shorter layer is reported as pending.
KVCacheConfiguration affine(int64_t start, Policy policy = Policy::allowPartial,
                            int64_t groupSize = 64) {
  return {std::nullopt, Strategy::affine(AffineKVCacheConfiguration(4, groupSize, start)), policy};
}

// The precision lookups return something that is dereferenced without a check, so pass only widths
// that have a precision; the tests here use 4 and 4. The start of 0 means no layer has to wait.
KVCacheConfiguration turbo(int64_t keyBits, int64_t valueBits) {
  return {std::nullopt,
          Strategy::turboQuant(TQ(*TQ::KeyPrecision::fromLegacyBitWidth(keyBits),
                                  *TQ::ValuePrecision::fromLegacyBitWidth(valueBits), 0))};
}

// Unless `requested` is set, the ring reports its capacity as model-defined, and the capacity
// rules then treat it differently from one built for the configuration.
std::shared_ptr<RotatingKVCache> window(int size, bool requested = false, int keep = 0) {
  auto r = std::make_shared<RotatingKVCache>(size, keep);
  if (requested) r->setCapacityOrigin(RotatingKVCache::CapacityOrigin::requested);
  return r;
}

TEST(KVCacheTreeTest, LeavesInDepthFirstOrder) {
  // A path holds the top-level index followed by the child index at each nesting level. The list
  // at index 1 yields {1, 0} and, through its inner list, {1, 1, 0}; the lists themselves produce
  // no leaf.
  Caches caches{simpleWith(1), CacheList::of(simpleWith(1), CacheList::of(window(8))),
                std::make_shared<MambaCache>()};
  auto leaves = KVCacheTree::leaves(caches);
  ASSERT_EQ(leaves.size(), 4u);
  EXPECT_EQ(leaves[0].path, (std::vector<int>{0}));
  EXPECT_EQ(leaves[1].path, (std::vector<int>{1, 0}));
  EXPECT_EQ(leaves[2].path, (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(leaves[3].path, (std::vector<int>{2}));
  EXPECT_EQ(KVCacheTree::kind(leaves[2]), KVCacheLeafKind::rotating);
  EXPECT_EQ(KVCacheTree::kind(leaves[3]), KVCacheLeafKind::stateSpace);
  EXPECT_TRUE(KVCacheTree::leaves(Caches{std::make_shared<CacheList>(Caches{})}).empty());
  EXPECT_TRUE(KVCacheTree::leaves({}).empty());
  EXPECT_EQ(KVCacheTree::kind(*std::make_shared<ChunkedKVCache>(4)), KVCacheLeafKind::simple);
  // The wrapper is classified by its own type, not by the rotating cache it holds.
  EXPECT_EQ(KVCacheTree::kind(RotatingStagedKVCache(window(8))), KVCacheLeafKind::other);
}

TEST(KVCacheTreeTest, TurboQuantProtectedPaths) {
  Caches model;
  for (int i = 0; i < 28; ++i) model.push_back(simpleWith(0));
  auto leaves = KVCacheTree::leaves(model);
  // Of 28 layers the first two and the last two are protected. Whether protection applies depends
  // on both precision numbers: 4 with 4 and 8 with 2 give these four paths, while 8 with 4 gives
  // none.
  KVCacheProtectedPaths ends{{0}, {1}, {26}, {27}};
  EXPECT_EQ(KVCacheTree::turboQuantProtectedPaths(leaves, 4, 4), ends);
  EXPECT_TRUE(KVCacheTree::turboQuantProtectedPaths(leaves, 8, 4).empty());
  EXPECT_TRUE(KVCacheTree::turboQuantProtectedPaths(leaves, 0, 3).empty());
  EXPECT_EQ(KVCacheTree::turboQuantProtectedPaths(leaves, 8, 2), ends);
  // The window at index 1 does not count as an end layer, leaving three candidates and one
  // protected at each end. Paths keep their original numbering, so the last one is {3} and not
  // {2}.
  auto three = KVCacheTree::leaves({simpleWith(0), window(8), simpleWith(0), simpleWith(0)});
  EXPECT_EQ(KVCacheTree::turboQuantProtectedPaths(three, 4, 4), (KVCacheProtectedPaths{{0}, {3}}));
  // A lone layer would be first and last at once; it gets no protection.
  EXPECT_TRUE(
      KVCacheTree::turboQuantProtectedPaths(KVCacheTree::leaves({simpleWith(0)}), 4, 4).empty());
}

TEST(KVCacheTreeTest, SupportAndLeafStatus) {
  // A cache without tokens has no array shape that could rule a strategy out, so both strategies
  // count it as supported.
  auto empty = KVCacheLeaf{{0}, simpleWith(0)};
  for (auto c : {affine(0), turbo(4, 4)}) EXPECT_EQ(KVCacheTree::supports(empty, c, {}), true);
  // No supported group size (32, 64, 128) divides a head size of 80.
  auto odd = KVCacheLeaf{{0}, simpleWith(3, 80)};
  EXPECT_EQ(KVCacheTree::supports(odd, affine(0), {}), false);
  // The shape verdict must also reach the reported status, as a skipped layer with its own reason.
  auto status = KVCacheTree::runtimeLayer(odd, affine(0), {});
  EXPECT_EQ(status.state, State::skipped);
  EXPECT_EQ(status.reason, Reason::unsupportedShape);

  // The layer is already affine while TurboQuant is requested. With its path {2} in the protected
  // set that is the accepted outcome, reported as active; without the path the same leaf is a
  // mismatch and is reported as skipped.
  auto quantized = KVCacheLeaf{{2}, simpleWith(3)->toQuantized(64, 4)};
  auto protectedStatus = KVCacheTree::runtimeLayer(quantized, turbo(4, 4), {{2}});
  EXPECT_EQ(protectedStatus.state, State::active);
  EXPECT_EQ(protectedStatus.reason, Reason::boundaryProtection);
  EXPECT_EQ(protectedStatus.resolvedStrategy, KVCacheStrategyIdentifier::affine);
  auto other = KVCacheTree::runtimeLayer(quantized, turbo(4, 4), {});
  EXPECT_EQ(other.state, State::skipped);
  EXPECT_EQ(other.reason, Reason::differentStrategy);

  auto mamba = KVCacheLeaf{{1}, std::make_shared<MambaCache>()};
  EXPECT_FALSE(KVCacheTree::supports(mamba, affine(0), {}));
  // State-space layers hold no attention keys and values, so they are not applicable instead of
  // skipped, and neither a capacity source nor a strategy is filled in.
  auto ss = KVCacheTree::runtimeLayer(mamba, affine(0), {});
  EXPECT_EQ(ss.state, State::notApplicable);
  EXPECT_EQ(ss.reason, Reason::nonAttentionState);
  EXPECT_FALSE(ss.capacitySource);
  EXPECT_FALSE(ss.resolvedStrategy);

  auto ring = KVCacheTree::runtimeLayer(KVCacheLeaf{{0}, window(64)}, affine(0), {});
  EXPECT_EQ(ring.reason, Reason::slidingWindow);
  EXPECT_EQ(ring.capacitySource, CapacitySource::modelDefined);
}

TEST(KVCacheApplicationTest, AffineWaitsThenConverts) {
  Caches caches;
  // Ten tokens are below the start of 16, so all four layers are pending and the outcome is not
  // terminal. Adding 7 makes 17, which passes the threshold, and the next call converts them.
  for (int i = 0; i < 4; ++i) caches.push_back(simpleWith(10));
  auto outcome = applyKVCacheConfigurationValidated(caches, affine(16));
  EXPECT_EQ(outcome.result.convertedLayerCount, 0);
  EXPECT_EQ(outcome.result.pendingLayerCount, 4);
  EXPECT_EQ(outcome.result.alreadyCompatibleLayerCount, 0);
  EXPECT_TRUE(outcome.result.skipped.empty());
  EXPECT_FALSE(outcome.isTerminal);
  for (auto& c : caches) {
    auto [k, v] = tokens(7);
    c->update(k, v);
  }
  EXPECT_TRUE(applyKVCacheConfigurationFast(caches, affine(16)));
  // The vector now holds new objects of another type, which is why the cast is made on its current
  // entries.
  for (auto& c : caches) EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(c));

  Caches ready;
  // Twenty tokens already exceed 16, so one call converts everything and, with nothing pending,
  // the outcome is terminal.
  for (int i = 0; i < 4; ++i) ready.push_back(simpleWith(20));
  auto done = applyKVCacheConfigurationValidated(ready, affine(16));
  EXPECT_EQ(done.result.convertedLayerCount, 4);
  EXPECT_EQ(done.result.pendingLayerCount, 0);
  EXPECT_TRUE(done.isTerminal);
}

TEST(KVCacheApplicationTest, ConvertsLeavesInsideComposites) {
  auto inner = simpleWith(5);
  auto list = CacheList::of(std::make_shared<MambaCache>(), inner);
  Caches caches{list};
  // The outer list object stays the same and only its child slot is replaced. A pointer taken
  // earlier, such as `inner`, still refers to the unquantized cache.
  EXPECT_TRUE(maybeAffineQuantizeKVCache(caches, 8, 64, 0));
  EXPECT_EQ(caches[0], list);
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(list->children()[1]));
}

TEST(KVCacheApplicationTest, CompatibilityRules) {
  // With no layers at all, only the stricter policy objects; the default `allowPartial` accepts
  // the empty list on the next call.
  expectConfigError(
      [] { validateKVCacheCompatibility({}, affine(0, Policy::requireAtLeastOneLayer)); },
      "noCompatibleLayers", "KV-cache strategy affine is not supported by any attention layer.");
  validateKVCacheCompatibility({}, affine(0));
  // The two unbounded caches fail to realize 512. The window of 4096 belongs to the model and is
  // left out of the count, hence 2 and not 3.
  Caches caches{simpleWith(0), simpleWith(0), window(4096)};
  KVCacheConfiguration capacity{.capacity = Capacity(512, 4)};
  expectConfigError([&] { validateKVCacheCompatibility(caches, capacity); }, "incompatibleCapacity",
                    "KV-cache capacity 512 is not realized by 2 attention layer(s).");
  // The size matches, but this ring keeps 0 leading tokens where the capacity asks for 4. Both
  // numbers must agree.
  expectConfigError([&] { validateKVCacheCompatibility({window(512, true, 0)}, capacity); },
                    "incompatibleCapacity",
                    "KV-cache capacity 512 is not realized by 1 attention layer(s).");
  validateKVCacheCompatibility({window(512, true, 4), window(4096)}, capacity);

  // A default configuration stands for full precision, which layers that are already quantized
  // cannot meet, whatever their bit width.
  Caches quantized{simpleWith(3)->toQuantized(64, 4), simpleWith(3)->toQuantized(64, 8)};
  expectConfigError([&] { validateKVCacheCompatibility(quantized, KVCacheConfiguration{}); },
                    "incompatibleLayers",
                    "KV-cache strategy full-precision is unsupported by 2 attention layer(s).");
  // Without any attention layer the strict policy reports that nothing is compatible, instead of
  // counting incompatible layers. The partial policy lets the same model pass.
  Caches stateOnly{std::make_shared<MambaCache>()};
  validateKVCacheCompatibility(stateOnly, affine(0));
  expectConfigError(
      [&] { validateKVCacheCompatibility(stateOnly, affine(0, Policy::requireAllLayers)); },
      "noCompatibleLayers", "KV-cache strategy affine is not supported by any attention layer.");
  // Only the middle layer, with head size 80, fails. The message counts the failing layers, not
  // the whole list.
  Caches mixed{simpleWith(3), simpleWith(3, 80), simpleWith(3)};
  expectConfigError(
      [&] { validateKVCacheCompatibility(mixed, affine(0, Policy::requireAllLayers)); },
      "incompatibleLayers", "KV-cache strategy affine is unsupported by 1 attention layer(s).");
}

TEST(KVCacheApplicationTest, StatusesWithoutConfiguration) {
  // With no configuration a ring is as much an active full-precision layer as an unbounded cache.
  auto statuses = kvCacheLayerStatuses({simpleWith(2), window(8)}, std::nullopt);
  ASSERT_EQ(statuses.size(), 2u);
  for (auto& s : statuses) {
    EXPECT_EQ(s.state, State::active);
    EXPECT_EQ(s.resolvedStrategy, KVCacheStrategyIdentifier::fullPrecision);
  }
}

TEST(KVCacheStatusTest, CapacityVerdicts) {
  using D = KVCacheStatus::CapacityDisposition;
  using RS = KVCacheStatus::RequestSource;
  KVCacheStatus none({simpleWith(1)}, std::optional<KVCacheConfiguration>{},
                     KVCacheStatus::Phase::planned, std::nullopt);
  EXPECT_EQ(none.capacityDisposition, D::notRequested);
  EXPECT_FALSE(none.requestSource);
  EXPECT_FALSE(none.requestedStrategy());

  // For a legacy request, windows the model brought along count as applied: the 512 window does so
  // here, and below both 1024 and 512 do. The unbounded cache is the one that makes the first
  // result partial.
  KVCacheConfiguration legacy{.capacity = Capacity(1024, 4)};
  KVCacheStatus partial({simpleWith(1), window(512)}, KVCachePlan(legacy, RS::legacy),
                        KVCacheStatus::Phase::realized, 1);
  EXPECT_EQ(partial.capacityDisposition, D::partiallyApplied);
  EXPECT_EQ(partial.capacityAppliedLayerCount, 1);
  EXPECT_EQ(partial.capacityUnappliedLayerCount, 1);
  KVCacheStatus full({window(1024), window(512)}, KVCachePlan(legacy, RS::legacy),
                     KVCacheStatus::Phase::realized, 1);
  EXPECT_EQ(full.capacityDisposition, D::fullyApplied);
  EXPECT_EQ(full.capacityAppliedLayerCount, 2);

  KVCacheConfiguration typed{.capacity = Capacity(4096, 4)};
  // For a typed request, windows of the model's own do not fulfil the capacity, so two of them
  // make it unsupported.
  KVCacheStatus windowsOnly({window(512), window(512)}, typed, KVCacheStatus::Phase::planned,
                            std::nullopt);
  EXPECT_EQ(windowsOnly.capacityDisposition, D::unsupported);
  // A ring marked as requested but keeping 0 tokens instead of 4 is reported as ignored; the same
  // size with the right keep count is fully applied.
  KVCacheStatus ignored({window(4096, true, 0)}, typed, KVCacheStatus::Phase::planned,
                        std::nullopt);
  EXPECT_EQ(ignored.capacityDisposition, D::ignored);
  KVCacheStatus exact({window(4096, true, 4)}, typed, KVCacheStatus::Phase::planned, std::nullopt);
  EXPECT_EQ(exact.capacityDisposition, D::fullyApplied);

  KVCacheStatus hybrid({simpleWith(1), std::make_shared<MambaCache>()},
                       std::optional<KVCacheConfiguration>{}, KVCacheStatus::Phase::planned,
                       std::nullopt);
  EXPECT_TRUE(hybrid.isHybrid());
  EXPECT_EQ(hybrid.compressedLayerCount(), 0);
  // An unbounded child does not hide the bound of its sibling, so the result is 256. When no child
  // has a bound, the composite has none either.
  auto composite = CacheLayerKind::composite(
      {CacheLayerKind::attention(std::nullopt), CacheLayerKind::rotatingAttention(256, 0)});
  EXPECT_EQ(composite.attentionMaxSize(), 256);
  EXPECT_FALSE(CacheLayerKind::composite({CacheLayerKind::attention(std::nullopt),
                                          CacheLayerKind::attention(std::nullopt)})
                   .attentionMaxSize());
}

TEST(KVCachePlanTest, LegacyCompressionPass) {
  Caches caches{simpleWith(10)};
  // The calls share one cache and their order matters: the first two must leave it unquantized for
  // the last to convert it. An unknown scheme name is passed over without an error, and "affine8"
  // sets 8 bits although the bit argument is empty.
  maybeQuantizeKVCache(caches, std::nullopt, 64, 0, std::string("nonsense"));
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(caches[0]));
  maybeQuantizeKVCache(caches, 7, 64, 0, std::nullopt);  // bad bits: ignored
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(caches[0]));
  maybeQuantizeKVCache(caches, std::nullopt, 64, 0, std::string("affine8"));
  auto q = std::dynamic_pointer_cast<QuantizedKVCache>(caches[0]);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->bits(), 8);
}

}  // namespace
}  // namespace corlith

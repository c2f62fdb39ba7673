/*
 * Pins down the defaults of the cache base class and the helpers that work on lists of caches. A
 * fresh base cache reports empty state and refuses to trim, while update and copy abort until a
 * subclass supplies them. A small recording subclass counts prepare and finalize calls, which
 * shows when withPreparedCache runs them around its body. The last tests cover the all-must-trim
 * rule and the error type's text forms.
 */
#include "runtime/cache/kv_cache.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "cache_test_support.h"
#include "runtime/cache/kv_cache_error.h"

namespace corlith {
namespace {

using testing::fatalPattern;

// Records the prepare/finalize calls it receives.
class RecordingCache : public BaseKVCache {
 public:
  explicit RecordingCache(bool trimmable = false) : trimmable_(trimmable) {}
  bool isTrimmable() const override { return trimmable_; }
  // Overwrites the lengths on each call, so the counter is what reveals a repeated prepare.
  void prepare(const std::optional<std::vector<int>>& lengths) override {
    prepared = lengths;
    ++prepareCalls;
  }
  void finalize() override { ++finalizeCalls; }

  std::optional<std::vector<int>> prepared;
  int prepareCalls = 0;
  int finalizeCalls = 0;

 private:
  bool trimmable_;
};

TEST(BaseKVCache, FreshCacheDefaults) {
  BaseKVCache cache;
  EXPECT_EQ(cache.offset(), 0);
  EXPECT_FALSE(cache.maxSize());
  ASSERT_TRUE(cache.ropeOffset().isScalar());
  EXPECT_EQ(cache.ropeOffset().scalarValue(), 0);
  EXPECT_TRUE(cache.state().empty());
  EXPECT_EQ(cache.metaState(), std::vector<std::string>{""});
  EXPECT_FALSE(cache.isTrimmable());
  EXPECT_EQ(cache.trim(5), 0);
  cache.setOffset(7);
  // The rope offset follows the current offset rather than a value fixed at construction.
  EXPECT_EQ(cache.ropeOffset().scalarValue(), 7);
  // The placeholder forms are accepted.
  cache.setMetaState({""});
  cache.setState({});
}

TEST(BaseKVCache, TrimmableAfterFollowsTheOverride) {
  RecordingCache trimmable(true);
  RecordingCache fixed(false);
  // The default answer comes from the overridden isTrimmable and does not depend on the token
  // count passed in.
  EXPECT_TRUE(trimmable.isTrimmableAfter(100));
  EXPECT_FALSE(fixed.isTrimmableAfter(100));
}

TEST(BaseKVCacheDeathTest, FatalChecks) {
  BaseKVCache cache;
  auto k = mlx::core::zeros({1, 1, 1, 4});
  // These checks end the process instead of throwing, so they need death tests; a catch block
  // would not see them.
  EXPECT_DEATH(cache.update(k, k),
               fatalPattern("update(keys:values:) must be implemented by subclass"));
  EXPECT_DEATH(cache.copy(), fatalPattern("copy() must be implemented by subclass"));
  EXPECT_DEATH(cache.setState({k}), fatalPattern("This cache has no state but a state was set."));
  for (const auto& meta : std::vector<std::vector<std::string>>{{}, {"x"}, {"", ""}})
    EXPECT_DEATH(cache.setMetaState(meta),
                 fatalPattern("This cache has no meta_state but a meta_state was set."));
}

TEST(WithPreparedCache, WithoutLengthsOnlyRunsTheBody) {
  auto a = std::make_shared<RecordingCache>();
  std::vector<std::shared_ptr<KVCache>> caches{a};
  int result = withPreparedCache(caches, std::nullopt, [] { return 42; });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(a->prepareCalls, 0);
  EXPECT_EQ(a->finalizeCalls, 0);
}

TEST(WithPreparedCache, FinalizesEveryCacheWhenTheBodyThrows) {
  auto a = std::make_shared<RecordingCache>();
  auto b = std::make_shared<RecordingCache>();
  std::vector<std::shared_ptr<KVCache>> caches{a, b};
  try {
    // The lambda names its return type because a body that only throws would otherwise be deduced
    // as returning void.
    withPreparedCache(caches, std::vector<int>{3, 1},
                      []() -> int { throw KVCacheError("body failed"); });
    FAIL() << "the body's error must reach the caller";
  } catch (const KVCacheError& e) {
    EXPECT_EQ(e.message(), "body failed");
  }
  // Both caches got the same lengths before the body ran, and each is finalized exactly once even
  // though the exception leaves early.
  for (auto& c : {a, b}) {
    EXPECT_EQ(c->prepared, (std::vector<int>{3, 1}));
    EXPECT_EQ(c->finalizeCalls, 1);
  }
}

TEST(CanTrimPromptCache, EveryCacheMustTrim) {
  // An empty list passes, since no cache in it objects.
  EXPECT_TRUE(canTrimPromptCache({}));
  std::vector<std::shared_ptr<KVCache>> mixed{std::make_shared<RecordingCache>(true),
                                              std::make_shared<RecordingCache>(false),
                                              std::make_shared<RecordingCache>(true)};
  EXPECT_FALSE(canTrimPromptCache(mixed));
  EXPECT_TRUE(canTrimPromptCache({mixed[0], mixed[2]}));
}

TEST(KVCacheError, MessageIsItsDescription) {
  KVCacheError e("cache went away");
  EXPECT_EQ(e.message(), "cache went away");
  EXPECT_STREQ(e.what(), "cache went away");
  // describeError adds the type name and quotes, while message and what return the bare text.
  EXPECT_EQ(describeError(e), "KVCacheError(message: \"cache went away\")");
}

}  // namespace
}  // namespace corlith

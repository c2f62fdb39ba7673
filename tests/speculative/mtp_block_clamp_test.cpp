// The MTP block size under the drafter's maximum and rotating windows, also when the windows
// sit inside composite caches.
#include <gtest/gtest.h>

#include "runtime/cache/cache_list.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "runtime/generation/mtp_speculative_token_iterator.h"

namespace corlith {
namespace {

std::shared_ptr<KVCache> window(int size) { return std::make_shared<RotatingKVCache>(size, 0); }
std::shared_ptr<KVCache> simple() { return std::make_shared<KVCacheSimple>(); }
std::shared_ptr<KVCache> list(std::vector<std::shared_ptr<KVCache>> children) {
  return std::make_shared<CacheList>(std::move(children));
}

// Each case asks for a block of 8. The block counts the last token as well as the drafts, so a
// window of w admits w + 1: window 3 gives 4. Window 0 would give 1, which leaves no room for a
// draft, so the result is held at 2.
TEST(MTPBlockSize, DrafterMaximumThenTheSmallestWindowAmongTheLeaves) {
  struct Case {
    const char* name;
    std::optional<int64_t> drafterMaximum;
    KVCacheList caches;
    int64_t expected;
  };
  // The nested case puts window 2 two lists deep, after a flat window 6. The result 3 is 2 + 1, so
  // the search must go down through both levels and not settle for the first window it meets.
  const Case cases[] = {
      {"no window", std::nullopt, {simple(), simple()}, 8},
      {"drafter maximum", 4, {simple()}, 4},
      {"flat window 3", std::nullopt, {simple(), window(3)}, 4},
      {"window inside a list", std::nullopt, {list({simple(), window(3)})}, 4},
      {"nested lists, smallest window wins",
       std::nullopt,
       {window(6), list({list({window(2)}), simple()})},
       3},
      {"window 0 inside a list", std::nullopt, {list({window(0)})}, 2},
      {"drafter maximum below the window", 2, {list({window(3)})}, 2},
      {"wide window", std::nullopt, {list({window(64)})}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mtpEffectiveBlockSize(8, c.drafterMaximum, c.caches), c.expected);
  }
}

}  // namespace
}  // namespace corlith

// Small builders shared by the cache-plan tests.
#pragma once

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <functional>
#include <memory>
#include <string>

#include "runtime/cache/config/kv_cache_configuration_error.h"
#include "runtime/cache/kv_cache_simple.h"

namespace corlith::test {

namespace mx = mlx::core;

// Keys/values [1, heads, tokens, dim] with distinct values per call.
inline std::pair<mx::array, mx::array> tokens(int count, int dim = 64, int heads = 2,
                                              float base = 0.f) {
  auto shape = mx::Shape{1, heads, count, dim};
  auto k = mx::add(mx::random::normal(shape), mx::array(base));
  auto v = mx::add(mx::random::normal(shape), mx::array(base + 1.f));
  return {k, v};
}

inline std::shared_ptr<KVCacheSimple> simpleWith(int count, int dim = 64) {
  auto cache = std::make_shared<KVCacheSimple>();
  if (count > 0) {
    auto [k, v] = tokens(count, dim);
    cache->update(k, v);
  }
  return cache;
}

// Runs `body`, expecting a KVCacheConfigurationError with this case name and message.
inline void expectConfigError(const std::function<void()>& body, const std::string& caseName,
                              const std::string& message) {
  try {
    body();
    ADD_FAILURE() << "expected " << caseName;
  } catch (const KVCacheConfigurationError& e) {
    EXPECT_EQ(e.caseName(), caseName);
    EXPECT_EQ(e.message(), message);
  }
}

}  // namespace corlith::test

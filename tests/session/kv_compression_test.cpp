// A chat session whose settings ask for a compressed KV cache really compresses it: the
// realized status reports every attention layer under the strategy, and the saved cache is
// smaller than the full-precision one of the same turn.
#include <gtest/gtest.h>

#include "runtime/cache/config/kv_cache_status.h"
#include "runtime/input/chat_session.h"
#include "session_support.h"

namespace corlith {
namespace {

using namespace session_test;

std::string longPrompt() {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "w" + std::to_string(5 + i % 200) + " ";
  return text;
}

TEST(SessionKVCompression, ConfiguredStrategiesCompressTheRealizedCache) {
  test_support::ScratchFolder scratch;
  // Head size 32: every strategy has a layout for it.
  LoadedModel model = loadTiny(scratch, "qwen3_untied");
  auto savedSize = [&](const std::optional<KVCacheConfiguration::Strategy>& strategy,
                       const std::string& name, KVCacheStatus* status) {
    ChatSession::Options options;
    options.generateParameters = greedy(8);
    if (strategy) {
      KVCacheConfiguration configuration;
      configuration.strategy = *strategy;
      options.generateParameters.kvCache = configuration;
    }
    ChatSession session(model.container, std::nullopt, options);
    session.respond(longPrompt());
    *status = session.cacheStatus();
    auto path = scratch / (name + ".safetensors");
    session.saveCache(path);
    return static_cast<int64_t>(std::filesystem::file_size(path));
  };
  KVCacheStatus full;
  const int64_t fullSize = savedSize(std::nullopt, "full", &full);
  EXPECT_EQ(compressedLayerCount(full.layers), 0);

  struct Case {
    const char* name;
    KVCacheConfiguration::Strategy strategy;
    KVCacheStrategyIdentifier identifier;
  };
  const Case cases[] = {
      {"affine", KVCacheConfiguration::Strategy::affine(AffineKVCacheConfiguration::fourBit),
       KVCacheStrategyIdentifier::affine},
      {"turboquant",
       KVCacheConfiguration::Strategy::turboQuant(TurboQuantKVCacheConfiguration::balanced),
       KVCacheStrategyIdentifier::turboQuant},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KVCacheStatus status;
    const int64_t size = savedSize(c.strategy, c.name, &status);
    EXPECT_EQ(status.phase, KVCacheStatus::Phase::realized);
    ASSERT_FALSE(status.layers.empty());
    EXPECT_EQ(compressedLayerCount(status.layers), static_cast<int64_t>(status.layers.size()));
    for (const auto& layer : status.layers) {
      EXPECT_EQ(layer.state, KVCacheLayerStatus::State::active);
      EXPECT_EQ(layer.resolvedStrategy, std::optional<KVCacheStrategyIdentifier>(c.identifier));
    }
    EXPECT_LT(size, fullSize / 2) << size << " vs " << fullSize;
  }
}

}  // namespace
}  // namespace corlith

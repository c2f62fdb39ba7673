// Writes the prompt-cache target's seeds: small saved caches of each kind, into the folder given
// as the only argument (fuzz/corpus/prompt_cache).
#include <mlx/mlx.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "runtime/cache/arrays_cache.h"
#include "runtime/cache/cache_list.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/cache/prompt/prompt_cache_file.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/cache/rotating_kv_cache.h"

namespace mx = mlx::core;
using namespace corlith;

// Every array comes from fixed numbers, so each run hands the same data to the writer. The files
// go from one filled cache to mixed kinds, a nested list and a cache with extra state.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  std::string out = argv[1];
  // [batch, heads, tokens, head dim]
  mx::array k = mx::reshape(mx::arange(0.0f, 24.0f), {1, 2, 3, 4});
  mx::array v = mx::multiply(k, mx::array(0.5f));
  // Quantizing works on whole groups along the last axis: 32 values fill one group of 32, where
  // the 4 of k would not.
  mx::array wide = mx::reshape(mx::arange(0.0f, 96.0f), {1, 1, 3, 32});

  auto simple = std::make_shared<KVCacheSimple>();
  simple->update(k, v);
  savePromptCache(out + "/simple.safetensors", {simple}, {{"model", "m"}, {"a.b", "dotted"}});

  auto rotating = std::make_shared<RotatingKVCache>(4, 1, 2);
  rotating->update(k, v);
  // The second update brings the total to 6 tokens, past the 4 the cache was built with.
  rotating->update(k, v);
  auto quantized = std::make_shared<QuantizedKVCache>(32, 4, QuantizationMode::affine);
  quantized->updateQuantized(wide, wide);
  // The last cache is never updated, so the file also covers an empty one.
  savePromptCache(out + "/mixed.safetensors",
                  {rotating, quantized, std::make_shared<KVCacheSimple>()});

  auto mamba = std::make_shared<MambaCache>();
  // The state is set directly, with two arrays of different rank.
  mamba->setState({mx::zeros({1, 3, 4}), mx::ones({1, 2, 4, 4})});
  auto list = std::make_shared<CacheList>(
      std::vector<std::shared_ptr<KVCache>>{std::make_shared<KVCacheSimple>(), mamba});
  // The list nests an empty cache beside the filled mamba one.
  savePromptCache(out + "/list.safetensors", {list, simple});

  LMOutput::State state({{"conv", mx::ones({2, 3})}});
  savePromptCache(out + "/state.safetensors", {simple}, {}, state);
  return 0;
}

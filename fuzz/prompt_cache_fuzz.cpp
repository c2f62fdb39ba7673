// A saved prompt-cache file read back: the checks of its keys and counts, then the caches
// built from it, with their arrays evaluated so every byte the header points at is read.
#include <mlx/mlx.h>

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "platform/error/error.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/prompt/prompt_cache_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corlith;
  auto path = fuzz::scratchFile("cache.safetensors", fuzz::asText(data, size));
  try {
    PromptCacheSnapshot snapshot = loadPromptCacheSnapshot(path.string());
    for (const auto& c : snapshot.cache) {
      (void)c->offset();
      (void)c->metaState();
      auto arrays = c->state();
      mlx::core::eval(arrays);
    }
  } catch (const Error&) {
  }
  return 0;
}

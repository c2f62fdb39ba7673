// The KV-cache settings of one generation, as GenerateParameters carries them (it derives from
// this), so the cache layer reads them without knowing the rest of a generation's knobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/cache/config/kv_cache_configuration.h"

namespace corlith {

// A plain value: nothing is checked when it is built; the resolution in
// kv_cache_plan_resolution.h refuses what does not fit.
struct KVCacheParameters {
  // Legacy KV-cache settings (the typed form comes with the cache configuration).
  std::optional<int64_t> maxKVSize;
  std::optional<int64_t> kvBits;
  int64_t kvGroupSize = 64;
  int64_t quantizedKVStart = 0;
  std::optional<std::string> kvScheme;
  // The typed KV-cache request; set it or the legacy fields above, not both.
  std::optional<KVCacheConfiguration> kvCache;
};

}  // namespace corlith

// The saved form of one layer cache: a class name, its `state` arrays and its `metaState`
// texts. Names come from one table; restoration checks every count, shape and text before any
// cache setter sees it, because saved files are outside input.
#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corlith {

class KVCache;

// The name a cache is saved under (a plain simple cache is "KVCache").
std::string cacheClassName(const KVCache& cache);

// A new cache of the named class in the state the triple describes; throws KVCacheError.
std::shared_ptr<KVCache> restoreCacheFromMetaState(const std::string& className,
                                                   const std::vector<mlx::core::array>& state,
                                                   const std::vector<std::string>& metaState);

// A whole decimal integer (optional sign), else KVCacheError "Corrupt prompt cache: <class>
// metadata must contain integers.".
int64_t promptCacheInteger(const std::string& text, const std::string& className);
std::vector<int64_t> promptCacheIntegers(const std::vector<std::string>& texts,
                                         const std::string& className);

}  // namespace corlith

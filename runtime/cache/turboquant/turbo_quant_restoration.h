// Rebuilding a TurboQuant cache from a prompt-cache file. The saved arrays and texts are
// outside input: they are checked in full before the cache is built.
#pragma once

#include <mlx/array.h>

#include <memory>
#include <string>
#include <vector>

namespace corlith {

class TurboQuantKVCache;

// Throws KVCacheError "Invalid TurboQuantKVCache metaState" for anything this cache could not
// have written: widths outside the supported sets, array counts or shapes that do not fit the
// key mode, packed widths that match no head size, an offset other than the stored length.
std::shared_ptr<TurboQuantKVCache> restoreTurboQuantKVCache(
    const std::vector<mlx::core::array>& state, const std::vector<std::string>& metaState);

}  // namespace corlith

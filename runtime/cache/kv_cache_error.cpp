/*
 * Builds the error from one message, passed both quoted and plain.
 */
#include "runtime/cache/kv_cache_error.h"

namespace corlith {

KVCacheError::KVCacheError(std::string message)
    : Error("KVCache", "KVCacheError", {labelled("message", quoted(message))}, message) {}

}  // namespace corlith

// The chat session's own failures: a realized cache that no longer fits the KV-cache settings,
// a save without a cache, a prompt with nothing new to feed, a tool dispatcher that calls
// back into the session whose turn is running it, and a session used from a generation job.
#pragma once

#include <optional>

#include "platform/error/error.h"
#include "runtime/cache/config/kv_cache_configuration.h"

namespace corlith {

class ChatSessionError : public Error {
 public:
  // The configuration the realized cache was built with, and the one asked for now; either may
  // be absent. Neither appears in the message.
  static ChatSessionError kvCacheConfigurationChanged(
      std::optional<KVCacheConfiguration> previous, std::optional<KVCacheConfiguration> requested);
  static ChatSessionError noCacheAvailable();
  static ChatSessionError emptyPreparedInput();
  // The turn holds the session's cache until the dispatch returns, so waiting for the session
  // from inside it could never end.
  static ChatSessionError reentrantToolDispatch();
  // A session's turn holds its lock while it waits for the generation executor, so a job on
  // that executor that waited for the lock could never end.
  static ChatSessionError usedOnGenerationExecutor();

  // The description of the case (the same text as message()).
  const std::string& errorDescription() const { return message(); }
  const std::optional<KVCacheConfiguration>& previous() const { return previous_; }
  const std::optional<KVCacheConfiguration>& requested() const { return requested_; }

 private:
  using Error::Error;
  std::optional<KVCacheConfiguration> previous_;
  std::optional<KVCacheConfiguration> requested_;
};

}  // namespace corlith

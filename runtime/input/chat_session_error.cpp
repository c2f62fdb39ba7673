/*
 * Builds the chat session's errors. The factories hand the base class the same type name, a case
 * name, a list of labelled values and a message that says why the call was refused or what to call
 * instead. The configuration change is the one case with data: its two configurations go in as
 * rendered text for the labelled list and again whole, so that a caller can inspect them.
 */
#include "runtime/input/chat_session_error.h"

#include <string>

namespace corlith {

namespace {
// An absent configuration renders as "nil". With a maximum of 4096 tokens and a preserved prefix
// of 256 the text ends in ", capacity: 4096/256)"; without a capacity that part is left out and
// the strategy stands alone.
std::string render(const std::optional<KVCacheConfiguration>& configuration) {
  if (!configuration) return "nil";
  std::string text =
      "KVCacheConfiguration(strategy: " + configuration->strategy.identifier().description();
  if (configuration->capacity)
    text += ", capacity: " + std::to_string(configuration->capacity->maxTokens()) + "/" +
            std::to_string(configuration->capacity->preservedPrefixTokens());
  return text + ")";
}
}  // namespace

ChatSessionError ChatSessionError::kvCacheConfigurationChanged(
    std::optional<KVCacheConfiguration> previous, std::optional<KVCacheConfiguration> requested) {
  ChatSessionError e(
      "ChatSession", "kvCacheConfigurationChanged",
      {labelled("previous", render(previous)), labelled("requested", render(requested))},
      "KV-cache configuration changed after the session cache was realized. Clear the "
      "session or respond() to rebuild the cache from its retained transcript.");
  // The moves have to follow the construction above, because render() reads both parameters there.
  e.previous_ = std::move(previous);
  e.requested_ = std::move(requested);
  return e;
}

ChatSessionError ChatSessionError::noCacheAvailable() {
  return ChatSessionError("ChatSession", "noCacheAvailable", {},
                          "No KV cache is available. Call respond() or streamResponse() before "
                          "saveCache(to:).");
}

ChatSessionError ChatSessionError::emptyPreparedInput() {
  return ChatSessionError("ChatSession", "emptyPreparedInput", {},
                          "The chat template produced no uncached tokens for generation.");
}

ChatSessionError ChatSessionError::reentrantToolDispatch() {
  return ChatSessionError("ChatSession", "reentrantToolDispatch", {},
                          "A tool dispatcher cannot use the chat session that is running it: the "
                          "session's turn holds its cache until the dispatch returns.");
}

ChatSessionError ChatSessionError::usedOnGenerationExecutor() {
  return ChatSessionError(
      "ChatSession", "usedOnGenerationExecutor", {},
      "A chat session cannot be used from a job on the generation executor: its "
      "turns hold the session while they wait for that executor.");
}

}  // namespace corlith

/*
 * Merges the configuration's end ids, the tokenizer's own end id and the extra token strings into
 * one set, so an id named by several sources appears once.
 */
#include "runtime/generation/generation_loop.h"
#include "runtime/loading/model_configuration.h"
#include "runtime/loading/tokenizer.h"

namespace corlith {

std::set<int> buildStopTokenIds(const ModelConfiguration& configuration,
                                const Tokenizer& tokenizer) {
  std::set<int> ids;
  for (int64_t id : configuration.eosTokenIds) ids.insert(static_cast<int>(id));
  if (auto eos = tokenizer.eosTokenId()) ids.insert(*eos);
  // Strings the tokenizer has no id for are skipped.
  for (const auto& token : configuration.extraEOSTokens)
    if (auto id = tokenizer.convertTokenToId(token)) ids.insert(*id);
  return ids;
}

}  // namespace corlith

// Helpers the speculative decoding tests share.
#pragma once

#include <optional>
#include <vector>

#include "runtime/generation/token_iterator.h"
#include "speculative/support/model_pair.h"

namespace corlith::test_speculative {

// Every token an iterator yields, to its end.
inline std::vector<int> drain(TokenIteratorProtocol& it) {
  std::vector<int> out;
  while (auto t = it.next()) out.push_back(*t);
  return out;
}

// The main model's tokens for the shared prompt without drafts.
inline std::vector<int> plainTokens(const GenerateParameters& parameters) {
  TokenIterator it(LMInput(promptArray()), modelPair().main, std::optional<KVCacheList>(),
                   std::nullopt, parameters);
  return drain(it);
}

}  // namespace corlith::test_speculative

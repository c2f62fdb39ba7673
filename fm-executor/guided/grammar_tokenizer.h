// The grammar engine's description of a model's vocabulary. Immutable once built; one is
// shared by every constraint of a model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fm-executor/guided/grammar_vocab.h"

struct xg_tokenizer_info;

namespace corlith {

class GrammarTokenizer {
 public:
  // stopTokenIds are the ids that end generation, the same set the decoding loop stops on;
  // an empty set leaves the grammar without a stop token of ours. Throws
  // GrammarError::tokenizerCreationFailed.
  GrammarTokenizer(const std::vector<std::string>& vocab, VocabType vocabType,
                   const std::vector<int32_t>& stopTokenIds);
  GrammarTokenizer(const std::vector<std::string>& vocab, VocabType vocabType, int32_t eosTokenId)
      : GrammarTokenizer(vocab, vocabType, std::vector<int32_t>{eosTokenId}) {}
  ~GrammarTokenizer();
  GrammarTokenizer(const GrammarTokenizer&) = delete;
  GrammarTokenizer& operator=(const GrammarTokenizer&) = delete;

  xg_tokenizer_info* pointer() const { return pointer_; }
  int vocabSize() const { return vocabSize_; }
  const std::vector<int32_t>& stopTokenIds() const { return stopTokenIds_; }

 private:
  xg_tokenizer_info* pointer_ = nullptr;
  int vocabSize_ = 0;
  std::vector<int32_t> stopTokenIds_;
};

}  // namespace corlith

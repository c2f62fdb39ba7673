// Score vectors the guided loop adds to the logits: a closing bias towards the tokens that end a
// JSON value (and the end token) near the token limit, and a penalty on runs of blank tokens.
// Both depend only on the tokenizer; one entry per probed token id.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/loading/tokenizer.h"

namespace corlith {

// Consecutive ids from 0 with a token string, at most 500,001.
int probedVocabularySize(const Tokenizer& tokenizer);

struct ClosingTokenBias {
  // The double quote, "}", "]" and the ten digits, each a whole token.
  static const std::set<std::string>& tier2Characters();
  // 100.0 on those tokens, 200.0 on the end token, 0 elsewhere.
  static std::vector<float> compute(const Tokenizer& tokenizer, std::optional<int> eosTokenId);
};

struct WhitespaceTokenBias {
  struct Result {
    std::vector<float> bias;  // -200.0 on whitespace-only tokens
    std::set<int> tokenIDs;
  };
  static Result compute(const Tokenizer& tokenizer);
  // The bytes a token string stands for under byte fallback, metaspace or byte-level spelling.
  static std::vector<unsigned char> tokenToBytes(const std::string& token);
};

// Counts consecutive whitespace tokens; once the run reaches the threshold it stays active.
class WhitespaceRunTracker {
 public:
  WhitespaceRunTracker(int threshold, std::set<int> whitespaceTokenIDs)
      : threshold_(threshold), whitespaceTokenIDs_(std::move(whitespaceTokenIDs)) {}
  bool isActive() const { return activated_ || consecutiveCount_ >= threshold_; }
  bool record(int tokenID);
  int consecutiveCount() const { return consecutiveCount_; }

 private:
  int threshold_;
  std::set<int> whitespaceTokenIDs_;
  int consecutiveCount_ = 0;
  bool activated_ = false;
};

}  // namespace corlith

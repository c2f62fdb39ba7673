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
  // Separators that end the value before them: "," and ":", each a whole token.
  static const std::set<std::string>& separators();
  // kQuote on the double quote, kBracket on "}" and "]", kSeparator on the separators, kDigit on
  // the digits, kEnd on the end token, 0 elsewhere. The order matters where the grammar allows
  // several: a number is followed by "," or "}" rather than by another digit (with digits level
  // with the separators a number near the limit never ended), and an object or array closes
  // rather than take one more member.
  static std::vector<float> compute(const Tokenizer& tokenizer, std::optional<int> eosTokenId);
  static constexpr float kQuote = 100.0f, kBracket = 90.0f, kSeparator = 60.0f, kDigit = 30.0f,
                         kEnd = 200.0f;

  // The bias the guided loop adds, by where the text stands. Inside a string only the quote
  // (which ends it) is favoured: brackets and digits there are characters of the string, and
  // level with the quote they filled strings with "}" or "1". Outside one the quote would open
  // a new string, so it comes after the brackets and separators.
  struct Phases {
    std::vector<float> outsideString, insideString;
  };
  static Phases phases(const std::vector<float>& closing);
  static constexpr float kOpeningQuote = 45.0f;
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

/*
 * Checks how the encoding of a vocabulary is recognised from the spelling of its tokens, and how a
 * tokenizer's vocabulary is collected by asking for ids 0, 1, 2 and so on until one has no token
 * or the cap is reached.
 */
#include "fm-executor/guided/grammar_vocab.h"

#include <gtest/gtest.h>

#include "byte_tokenizer.h"

namespace corlith::test_guided {
namespace {

// Tokens for ids [0, limit) except the holes; each token is "t<id>".
class CountingTokenizer : public ByteTokenizer {
 public:
  CountingTokenizer(int limit, int hole = -1) : limit_(limit), hole_(hole) {}
  std::optional<std::string> convertIdToToken(int id) const override {
    if (id < 0 || id >= limit_ || id == hole_) return std::nullopt;
    return "t" + std::to_string(id);
  }

 private:
  int limit_, hole_;
};

TEST(GrammarVocab, DetectsTheEncoding) {
  struct Case {
    std::vector<std::string> vocab;
    VocabType type;
  };
  const std::string gdot = "\xC4\xA0";  // U+0120
  // A well-formed <0x0A> outranks the byte-level spelling beside it, while a bad hex digit, a lost
  // bracket or a third digit makes the token plain text.
  std::vector<Case> cases = {
      {{"a", "<0x0A>", gdot + "b"}, VocabType::byteFallback},
      {{"a", gdot + "b"}, VocabType::byteLevel},
      {{"a", "\xC5\x83"}, VocabType::byteLevel},  // U+0143, the last stand-in
      {{"a", "\xC5\x84"}, VocabType::raw},        // U+0144 is not one
      {{"a", "\xC3\xBF"}, VocabType::raw},        // U+00FF neither
      {{"<0xZZ>", "b"}, VocabType::raw},
      {{"<0x0A", "0x0A>", "<0x0AB>"}, VocabType::raw},
      {{}, VocabType::raw},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TokenizerVocabExtractor::detectVocabType(c.vocab), c.type)
        << ::testing::PrintToString(c.vocab);
}

TEST(GrammarVocab, ProbesUpToTheFirstMissingId) {
  auto empty = TokenizerVocabExtractor::extractForGrammar(CountingTokenizer(0));
  EXPECT_TRUE(empty.vocab.empty());
  EXPECT_EQ(empty.vocabType, VocabType::raw);

  // The hole at 5 ends the probing, so ids 6 to 9 are left out.
  auto holed = TokenizerVocabExtractor::extractForGrammar(CountingTokenizer(10, 5));
  EXPECT_EQ(holed.vocab, (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4"}));

  // The last id probed is 500000 itself, so counting from 0 there are 500001 entries.
  auto capped = TokenizerVocabExtractor::extractForGrammar(CountingTokenizer(600000));
  EXPECT_EQ(capped.vocab.size(), 500001u);
  EXPECT_EQ(capped.vocab.back(), "t500000");

  auto bytes = TokenizerVocabExtractor::extractForGrammar(ByteTokenizer());
  EXPECT_EQ(bytes.vocab.size(), 257u);
  EXPECT_EQ(bytes.vocabType, VocabType::byteLevel);
}

}  // namespace
}  // namespace corlith::test_guided

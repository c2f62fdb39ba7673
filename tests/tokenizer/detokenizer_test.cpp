/*
 * Checks how NaiveStreamingDetokenizer turns ids appended one at a time into pieces of text, and
 * how a tokenizer's special-token ids follow from its token strings. ByteTokenizer, a small table
 * from ids to bytes, lets a test split a character between two ids at will; the last test streams
 * a real byte-level tokenizer instead. An id goes in through append() and next() then answers with
 * new text, an empty piece, or nullopt while the decoded text ends in U+FFFD.
 */
#include <gtest/gtest.h>

#include <map>

#include "bridge/tokenizer_folder_loader.h"
#include "platform/unicode/unicode.h"
#include "runtime/loading/naive_streaming_detokenizer.h"

namespace corlith {
namespace {

// Ids map to byte strings; decoding joins the bytes and repairs broken UTF-8, as byte-level
// tokenizers do.
class ByteTokenizer : public Tokenizer {
 public:
  explicit ByteTokenizer(std::map<int, std::string> pieces, std::optional<std::string> eos = {})
      : pieces_(std::move(pieces)), eos_(std::move(eos)) {}
  std::vector<int> encode(const std::string&, bool) const override { return {}; }
  // The pieces are joined before the repair, so ids 2 and 3 of fake() together give "é", while id
  // 2 alone gives U+FFFD. An id outside the table throws std::out_of_range.
  std::string decode(const std::vector<int>& ids, bool) const override {
    std::string bytes;
    for (int id : ids) bytes += pieces_.at(id);
    return unicode::repairUtf8(bytes);
  }
  std::optional<int> convertTokenToId(const std::string& t) const override {
    // The scan runs in ascending id order, so of two ids with the same piece the lower one is
    // returned.
    for (const auto& [id, p] : pieces_)
      if (p == t) return id;
    return std::nullopt;
  }
  std::optional<std::string> convertIdToToken(int id) const override { return pieces_.at(id); }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return eos_; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<int> applyChatTemplate(const std::vector<TemplateMessage>&,
                                     const std::optional<std::vector<ToolSpec>>&,
                                     const std::optional<JSONObject>&) const override {
    throw TokenizerError::missingChatTemplate();
  }

 private:
  std::map<int, std::string> pieces_;
  std::optional<std::string> eos_;
};

std::shared_ptr<const Tokenizer> fake() {
  // "é" is C3 A9; U+FFFD is EF BF BD.
  return std::make_shared<ByteTokenizer>(
      std::map<int, std::string>{
          {1, "a"}, {2, "\xC3"}, {3, "\xA9"}, {4, "\xEF\xBF\xBD"}, {5, "\n"}, {6, "b"}, {7, ""}},
      "</s>");
}

TEST(NaiveStreamingDetokenizer, FreshAndRepeatedNextGiveEmptyPieces) {
  NaiveStreamingDetokenizer d(fake());
  // With no token appended the answer is still a present, empty string; nullopt is kept for
  // withheld text.
  EXPECT_EQ(d.next(), std::optional<std::string>(""));
  d.append(1);
  EXPECT_EQ(d.next(), std::optional<std::string>("a"));
  EXPECT_EQ(d.next(), std::optional<std::string>(""));  // empty, not absent
  d.append(7);
  EXPECT_EQ(d.next(), std::optional<std::string>(""));
}

TEST(NaiveStreamingDetokenizer, CharacterSplitOverTwoTokensIsWithheldThenWhole) {
  NaiveStreamingDetokenizer d(fake());
  d.append(1);
  EXPECT_EQ(d.next(), std::optional<std::string>("a"));
  d.append(2);
  // Ids {1, 2} decode to "a" followed by U+FFFD, which may be the start of a character, so nothing
  // is given out.
  EXPECT_EQ(d.next(), std::nullopt);
  EXPECT_EQ(d.segment(), "a");  // unchanged while withheld
  d.append(3);
  // Ids {1, 2, 3} decode to "aé"; "a" was already given out, so the piece is the two bytes after
  // it.
  EXPECT_EQ(d.next(), std::optional<std::string>("\xC3\xA9"));
}

TEST(NaiveStreamingDetokenizer, GenuineReplacementCharacterWaitsForMoreText) {
  NaiveStreamingDetokenizer d(fake());
  d.append(4);
  EXPECT_EQ(d.next(), std::nullopt);
  d.append(6);
  // After repair a real U+FFFD looks the same as an unfinished character, so it is held back until
  // "b" follows and then both come out in one piece.
  EXPECT_EQ(d.next(), std::optional<std::string>("\xEF\xBF\xBD"
                                                 "b"));
}

TEST(NaiveStreamingDetokenizer, LineFeedRestartsSegmentWithLastToken) {
  NaiveStreamingDetokenizer d(fake());
  d.append(1);
  // The result is dropped, but the call matters: it gives out "a", so the next piece is the line
  // feed alone.
  d.next();
  d.append(5);
  EXPECT_EQ(d.next(), std::optional<std::string>("\n"));
  // Keeping token 5 gives the new segment a known start: {5, 6} decodes to "\nb", and removing the
  // "\n" already given out leaves "b".
  EXPECT_EQ(d.segmentTokens(), std::vector<int>{5});
  EXPECT_EQ(d.segment(), "\n");
  d.append(6);
  EXPECT_EQ(d.next(), std::optional<std::string>("b"));  // the line feed is not repeated
  EXPECT_EQ(d.segmentTokens(), (std::vector<int>{5, 6}));
}

TEST(NaiveStreamingDetokenizer, StartNewSegmentOnEmptyListClearsText) {
  NaiveStreamingDetokenizer d(fake());
  d.startNewSegment();
  EXPECT_TRUE(d.segmentTokens().empty());
  EXPECT_EQ(d.segment(), "");
}

TEST(TokenizerDerived, EosTokenIdAbsentWhenTokenHasNoId) {
  EXPECT_EQ(fake()->eosTokenId(), std::nullopt);  // "</s>" is not a piece
  auto withEos = std::make_shared<ByteTokenizer>(std::map<int, std::string>{{9, "</s>"}}, "</s>");
  EXPECT_EQ(withEos->eosTokenId(), std::optional<int>(9));
  // There is no unknown-token string here, hence nothing to look up an id for.
  EXPECT_EQ(withEos->unknownTokenId(), std::nullopt);
}

TEST(NaiveStreamingDetokenizer, RealByteLevelStreamJoinsToFullDecoding) {
  auto tokenizer = bridge::TokenizerFolderLoader().load(std::filesystem::path(CORLITH_SOURCE_DIR) /
                                                        "tests/tokenizer/data/smollm2");
  // The text mixes characters of two, three and four bytes, emoji joined into one, and line feeds
  // that restart the segment midway. It ends in plain ASCII, so no text is still withheld after
  // the last id.
  const std::string text = "Héllo 😀 wörld\n\n東京 👨‍👩‍👧 code:\n  x = 1\nend";
  auto ids = tokenizer->encode(text, false);
  NaiveStreamingDetokenizer d(tokenizer);
  std::string joined;
  int withheld = 0;
  for (int id : ids) {
    d.append(id);
    // This tests whether a piece is present, not whether it has text: an empty piece counts as
    // delivered, and nullopt as withheld.
    if (auto piece = d.next())
      joined += *piece;
    else
      ++withheld;
  }
  EXPECT_EQ(joined, text);
  EXPECT_GT(withheld, 0);  // the emoji span several byte tokens
}

}  // namespace
}  // namespace corlith

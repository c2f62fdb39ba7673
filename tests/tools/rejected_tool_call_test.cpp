/*
 * Checks the record kept of a tool call that was turned down: the shortened preview of its raw
 * text, its JSON form, and the message of the error that carries it. makePreview keeps the start
 * and the end of a long text within a byte limit and never cuts through a character.
 * previewOverWholeText works out the same cuts the plain way, from the boundaries of the whole
 * text, and serves as the reference for makePreview over many texts.
 */
#include "runtime/tools/rejected_tool_call.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "platform/unicode/unicode.h"

namespace corlith {
namespace {

using Reason = RejectedToolCall::Reason;

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RejectedToolCall, PreviewBounds) {
  // A text of exactly the limit, 32768 bytes, is kept whole; one byte more is the smallest text
  // that gets cut.
  auto whole =
      RejectedToolCall::makePreview(repeat("a", 32768), RejectedToolCall::defaultPreviewByteLimit);
  EXPECT_EQ(whole.text.size(), 32768u);
  EXPECT_FALSE(whole.truncated);

  std::string text = "H" + repeat("a", 32767) + "T";  // 32769 bytes
  auto cut = RejectedToolCall::makePreview(text, RejectedToolCall::defaultPreviewByteLimit);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.byteCount, 32769u);
  // Each half gets 32768 / 2 = 16384 bytes, so the "H" and the "T" at the ends both survive and a
  // single "a" from the middle is lost. byteCount still tells the full length.
  EXPECT_EQ(cut.text, text.substr(0, 16384) + text.substr(32769 - 16384));

  const std::string four = "\xF0\x9F\x98\x80";  // U+1F600, 4 bytes, no joining
  auto emoji =
      RejectedToolCall::makePreview(repeat(four, 10000), RejectedToolCall::defaultPreviewByteLimit);
  // 16384 bytes hold exactly 4096 of these characters, so the two halves keep 8192 of the 10000.
  EXPECT_EQ(emoji.text, repeat(four, 8192));
  EXPECT_EQ(emoji.byteCount, 40000u);

  const std::string three = "\xE2\x82\xAC";  // U+20AC, 3 bytes
  auto euro = RejectedToolCall::makePreview(repeat(three, 20000),
                                            RejectedToolCall::defaultPreviewByteLimit);
  // 16384 is not a multiple of 3: each half fits 5461 characters, or 16383 bytes, and 2 x 16383 =
  // 32766. The byte left over in each half stays unused.
  EXPECT_EQ(euro.text.size(), 32766u);

  // A first character larger than half the limit leaves the head empty.
  auto tailOnly = RejectedToolCall::makePreview(four + "abcdef", 6);
  // Each half is 3 bytes and the emoji needs 4. The tail does not take over the room the head
  // left, so it is "def" and not longer.
  EXPECT_EQ(tailOnly.text, "def");

  auto zero = RejectedToolCall::makePreview("abc", 0);
  EXPECT_EQ(zero.text, "");
  // Truncated means that text was lost, so "abc" with a limit of 0 is truncated, while the empty
  // text below is not.
  EXPECT_TRUE(zero.truncated);
  auto empty = RejectedToolCall::makePreview("", 0);
  EXPECT_FALSE(empty.truncated);
  EXPECT_EQ(empty.byteCount, 0u);
  // A negative limit acts like 0.
  EXPECT_EQ(RejectedToolCall::makePreview("abc", -5).text, "");
}

// The preview's cuts as found over the whole text's characters: the longest head of whole
// characters within half the limit, then the longest tail of whole characters within the rest.
std::string previewOverWholeText(const std::string& text, size_t limit) {
  std::vector<size_t> bounds = unicode::graphemeBoundaries(text);
  // With an odd limit the tail gets the extra byte: 7 gives 3 and 4. headEnd and tailStart begin
  // at the two ends of the text, so a half too small for one character stays empty.
  size_t head = limit / 2, tail = limit - head, headEnd = 0, tailStart = text.size();
  for (size_t b : bounds)
    if (b <= head) headEnd = b;
  // Walks back from the end and stops at the first boundary too far away, since the ones before it
  // are farther still.
  for (auto it = bounds.rbegin(); it != bounds.rend() && text.size() - *it <= tail; ++it)
    tailStart = *it;
  // Valid for texts longer than the limit; in a shorter one the head and tail could overlap and
  // repeat characters.
  return text.substr(0, headEnd) + text.substr(tailStart);
}

TEST(RejectedToolCall, PreviewCutsMatchTheWholeTextsCharacters) {
  // Boundaries are looked for only near the cuts; characters that straddle a cut, run long
  // past it or join what comes before must still cut where the whole text's characters do.
  const std::string acute = "\xCC\x81", zwj = "\xE2\x80\x8D", woman = "\xF0\x9F\x91\xA9";
  const std::string flagFR = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", han = "\xE6\xBC\xA2";
  // Characters that are hard to cut near: "a" with 300 accents is one character of 601 bytes, far
  // over the limit; the three joined emoji are one of 18 bytes; "\r\n" counts as one. In the row
  // of flags the code points pair up from the start of the row, so a boundary inside it cannot be
  // found from its neighbours alone.
  const std::vector<std::string> middles = {"e" + acute,
                                            repeat("e" + acute, 7),
                                            "a" + repeat(acute, 300),
                                            woman + zwj + woman + zwj + woman,
                                            flagFR + flagFR + "\xF0\x9F\x87\xAB",
                                            "\r\n\r\n",
                                            repeat(han, 40),
                                            "x"};
  const size_t limit = 64;
  for (const auto& middle : middles) {
    // A limit of 64 puts the cuts 32 bytes from either end, and 0 to 39 letters of padding move
    // the middle part across them one byte at a time.
    for (size_t before = 0; before < 40; ++before) {
      // The special characters sit at or near the head cut, the tail cut, or both.
      for (const std::string& text :
           {repeat("a", before) + middle + repeat("b", 200),
            repeat("a", 200) + middle + repeat("b", before),
            repeat("a", before) + middle + repeat("b", 3) + middle + repeat("c", before),
            repeat(han, before) + middle + repeat(han, 30)}) {
        // Texts within the limit are not cut, so the reference does not apply to them.
        if (text.size() <= limit) continue;
        auto p = RejectedToolCall::makePreview(text, static_cast<int>(limit));
        EXPECT_EQ(p.text, previewOverWholeText(text, limit)) << before << " " << text.size();
        EXPECT_TRUE(p.truncated);
      }
    }
  }
}

TEST(RejectedToolCall, JSONForm) {
  RejectedToolCall bare(Reason::incompleteOutput, ToolCallFormat::json, std::nullopt, std::nullopt,
                        "<tool_call>{", std::nullopt);
  // Absent optional values are left out of the JSON instead of being written as null.
  EXPECT_EQ(
      writeJSON(bare.toJSON()),
      R"({"reason":"incomplete_output","format":"json","rawTextPreview":"<tool_call>{","rawTextByteCount":12,"isPreviewTruncated":false})");
  RejectedToolCall full(Reason::undeclaredTool, ToolCallFormat::xmlFunction, "f", "c1", "x",
                        "because");
  EXPECT_EQ(RejectedToolCall::fromJSON(full.toJSON()), full);
  EXPECT_EQ(RejectedToolCall::fromJSON(full.toJSON()).hash(), full.hash());
  // Decoding takes fields as written.
  RejectedToolCall odd = RejectedToolCall::fromJSON(parseJSON(
      R"({"reason":"undeclared_tool","format":"gpt_oss","rawTextPreview":"abc","rawTextByteCount":99,"isPreviewTruncated":false})"));
  // The count stays 99 although the preview has 3 bytes and the flag says nothing was cut: it is
  // not recomputed or checked against the text.
  EXPECT_EQ(odd.rawTextByteCount(), 99u);
  EXPECT_EQ(odd.reason(), Reason::undeclaredTool);
  EXPECT_EQ(odd.format(), ToolCallFormat::gptOSS);
  // Reading is strict about the fields themselves: a missing isPreviewTruncated, a reason with a
  // hyphen, a format in capitals and a count given as a string each raise JSONError.
  for (
      const char* bad :
      {R"({"reason":"undeclared_tool","format":"json","rawTextPreview":"","rawTextByteCount":0})",
       R"({"reason":"undeclared-tool","format":"json","rawTextPreview":"","rawTextByteCount":0,"isPreviewTruncated":false})",
       R"({"reason":"undeclared_tool","format":"JSON","rawTextPreview":"","rawTextByteCount":0,"isPreviewTruncated":false})",
       R"({"reason":"undeclared_tool","format":"json","rawTextPreview":"","rawTextByteCount":"0","isPreviewTruncated":false})"}) {
    EXPECT_THROW(RejectedToolCall::fromJSON(parseJSON(bad)), JSONError) << bad;
  }
}

// The message gives the reason's raw value in parentheses; the detail follows after a colon if
// there is one, otherwise the sentence ends with a full stop.
TEST(RejectedToolCall, ErrorDescription) {
  RejectedToolCallError without(RejectedToolCall(Reason::malformedSyntax, ToolCallFormat::json,
                                                 std::nullopt, std::nullopt, "x", std::nullopt));
  EXPECT_EQ(without.message(), "The model produced a rejected tool call (malformed_syntax).");
  RejectedToolCallError with(RejectedToolCall(Reason::invalidArguments, ToolCallFormat::json,
                                              std::nullopt, std::nullopt, "x", "bad args"));
  EXPECT_EQ(with.message(),
            "The model produced a rejected tool call (invalid_arguments): bad args");
  EXPECT_EQ(RejectedToolCall::reasonFromRawValue("resource_limit_exceeded"),
            Reason::resourceLimitExceeded);
}

}  // namespace
}  // namespace corlith

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/unicode/unicode.h"

namespace unicode = corlith::unicode;

namespace {

std::string hex(std::string_view s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x ", c);
    out += buf;
  }
  return out;
}

}  // namespace

// One code point at an offset, well-formed and malformed; a malformed part is as long as the
// replacement practice counts it (what Python's "replace" decoding turns into one U+FFFD).
TEST(UnicodeCodePoints, DecodeAtAnOffset) {
  struct Case {
    const char* text;
    size_t offset;
    char32_t value;
    size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"A", 0, U'A', 1, true},
      {"\x7F", 0, 0x7F, 1, true},
      {"\xC2\x80", 0, 0x80, 2, true},
      {"\xC3\xA9", 0, 0xE9, 2, true},
      {"\xDF\xBF", 0, 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0, 0x800, 3, true},
      {"\xE2\x82\xAC", 0, 0x20AC, 3, true},
      {"\xED\x9F\xBF", 0, 0xD7FF, 3, true},
      {"\xEE\x80\x80", 0, 0xE000, 3, true},
      {"\xEF\xBF\xBF", 0, 0xFFFF, 3, true},
      {"\xF0\x90\x80\x80", 0, 0x10000, 4, true},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4, true},
      {"a\xC3\xA9z", 1, 0xE9, 2, true},
      {"a\xC3\xA9z", 3, U'z', 1, true},
      // A stray continuation byte, also one inside a sequence read from its middle.
      {"\x80", 0, 0xFFFD, 1, false},
      {"\xBF", 0, 0xFFFD, 1, false},
      {"a\xC3\xA9z", 2, 0xFFFD, 1, false},
      // Bytes that start no sequence.
      {"\xC0\x80", 0, 0xFFFD, 1, false},
      {"\xC1\xBF", 0, 0xFFFD, 1, false},
      {"\xF5\x80\x80\x80", 0, 0xFFFD, 1, false},
      {"\xFF", 0, 0xFFFD, 1, false},
      {"\xFE", 0, 0xFFFD, 1, false},
      // Truncated: the bytes that are there count as one malformed part.
      {"\xC3", 0, 0xFFFD, 1, false},
      {"\xE2\x82", 0, 0xFFFD, 2, false},
      {"\xF0\x9F\x98", 0, 0xFFFD, 3, false},
      {"\xF0\x9F", 0, 0xFFFD, 2, false},
      // A bad continuation byte ends the malformed part before it, and is not swallowed.
      {"\xC3(", 0, 0xFFFD, 1, false},
      {"\xE2\x82(", 0, 0xFFFD, 2, false},
      {"\xE2(\xAC", 0, 0xFFFD, 1, false},
      {"\xF0\x9F\x98(", 0, 0xFFFD, 3, false},
      {"\xC3\xC3\xA9", 0, 0xFFFD, 1, false},
      // Overlong forms.
      {"\xE0\x80\xAF", 0, 0xFFFD, 1, false},
      {"\xE0\x9F\xBF", 0, 0xFFFD, 1, false},
      {"\xF0\x8F\xBF\xBF", 0, 0xFFFD, 1, false},
      // Surrogates.
      {"\xED\xA0\x80", 0, 0xFFFD, 1, false},
      {"\xED\xBF\xBF", 0, 0xFFFD, 1, false},
      // Beyond U+10FFFF.
      {"\xF4\x90\x80\x80", 0, 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.text) + "@" + std::to_string(c.offset));
    unicode::Utf8CodePoint d = unicode::decodeUtf8At(c.text, c.offset);
    EXPECT_EQ(d.value, c.value);
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.valid, c.valid);
  }
}

TEST(UnicodeCodePoints, StartBoundaryAndNext) {
  struct Case {
    const char* text;
    size_t offset;
    size_t start;     // codePointStart
    size_t boundary;  // codePointBoundaryFrom
    size_t next;      // nextCodePoint
  };
  const Case cases[] = {
      {"a\xC3\xA9z", 0, 0, 0, 1},
      {"a\xC3\xA9z", 1, 1, 1, 3},
      {"a\xC3\xA9z", 2, 1, 3, 3},
      {"a\xC3\xA9z", 3, 3, 3, 4},
      {"\xF0\x9F\x98\x80!", 1, 0, 4, 2},
      {"\xF0\x9F\x98\x80!", 3, 0, 4, 4},
      {"\xE2\x82\xAC", 2, 0, 3, 3},
      // A truncated sequence is one part: its bytes all belong to its lead.
      {"\xE2\x82(", 1, 0, 2, 2},
      // Continuation bytes past a complete sequence stand alone.
      {"\xC3\xA9\x80", 2, 2, 2, 3},
      {"x\x80\x80\x80\x80", 4, 4, 4, 5},
      {"\x80\x80", 1, 1, 1, 2},
      // A lead whose sequence stops short of the offset does not own it.
      {"\xC3(\x80", 2, 2, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.text) + "@" + std::to_string(c.offset));
    EXPECT_EQ(unicode::codePointStart(c.text, c.offset), c.start);
    EXPECT_EQ(unicode::codePointBoundaryFrom(c.text, c.offset), c.boundary);
    EXPECT_EQ(unicode::nextCodePoint(c.text, c.offset), c.next);
  }
  EXPECT_EQ(unicode::codePointBoundaryFrom("ab", 2), 2u);
  EXPECT_EQ(unicode::codePointBoundaryFrom("ab", 7), 2u);
  EXPECT_EQ(unicode::nextCodePoint("ab", 2), 2u);
}

TEST(UnicodeCodePoints, CountAndPrefix) {
  struct Case {
    const char* text;
    size_t count;
    std::vector<size_t> prefixes;  // byte length of the first 0, 1, 2, ... code points
  };
  const Case cases[] = {
      {"", 0, {0, 0}},
      {"abc", 3, {0, 1, 2, 3, 3}},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 3, {0, 2, 5, 9, 9}},
      {"\xE2\x82", 1, {0, 2, 2}},
      {"\x80\x80", 2, {0, 1, 2}},
      {"\xC3(", 2, {0, 1, 2}},
      {"\xED\xA0\x80", 3, {0, 1, 2, 3}},
      {"e\xCC\x81", 2, {0, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.text));
    EXPECT_EQ(unicode::codePointCount(c.text), c.count);
    for (size_t n = 0; n < c.prefixes.size(); ++n)
      EXPECT_EQ(unicode::codePointPrefixLength(c.text, n), c.prefixes[n]) << n;
  }
}

// Over random bytes (UTF-8 lead and continuation bytes made likely), the primitives agree
// with one reading from the start: each part's bytes step back to its start and forward to
// its end, the count is the number of parts, a well-formed part encodes back to its bytes,
// and the parts written as U+FFFD where malformed are the repaired text.
TEST(UnicodeCodePoints, PrimitivesAgreeOnRandomBytes) {
  std::mt19937 rng(7);
  const unsigned char alphabet[] = {'a',  ' ',  0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC3,
                                    0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1), len(0, 12);
  for (int round = 0; round < 4000; ++round) {
    std::string s;
    for (size_t n = len(rng); n > 0; --n) s += static_cast<char>(alphabet[pick(rng)]);
    SCOPED_TRACE(hex(s));
    std::string repaired;
    size_t parts = 0;
    bool allValid = true;
    for (size_t b = 0; b < s.size();) {
      unicode::Utf8CodePoint d = unicode::decodeUtf8At(s, b);
      ASSERT_GE(d.length, 1u);
      ASSERT_LE(b + d.length, s.size());
      for (size_t k = b; k < b + d.length; ++k) {
        EXPECT_EQ(unicode::codePointStart(s, k), b);
        EXPECT_EQ(unicode::codePointBoundaryFrom(s, k), k == b ? b : b + d.length);
      }
      EXPECT_EQ(unicode::nextCodePoint(s, b), b + d.length);
      if (d.valid) {
        std::string encoded;
        unicode::appendUtf8(encoded, d.value);
        EXPECT_EQ(encoded, s.substr(b, d.length));
        repaired += encoded;
      } else {
        EXPECT_EQ(d.value, 0xFFFDu);
        repaired += "\xEF\xBF\xBD";
        allValid = false;
      }
      ++parts;
      b += d.length;
    }
    EXPECT_EQ(unicode::codePointCount(s), parts);
    EXPECT_EQ(unicode::codePointPrefixLength(s, parts), s.size());
    EXPECT_EQ(unicode::repairUtf8(s), repaired);
    EXPECT_EQ(unicode::isValidUtf8(s), allValid);
  }
}

TEST(UnicodeCodePoints, GraphemeEndLooksOnlyAtOneCharacter) {
  struct Case {
    const char* text;
    size_t offset;
    size_t end;
  };
  const Case cases[] = {
      {"ab", 0, 1},
      {"ab", 1, 2},
      {"\r\nx", 0, 2},
      {"\n\rx", 0, 1},
      {"e\xCC\x81x", 0, 3},                                         // e + combining acute
      {"x\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9", 1, 9},  // a flag, then half of one
      {"\xC3\xA9", 0, 2},
      {"\x80\x80", 0, 1},  // malformed bytes stand alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.text) + "@" + std::to_string(c.offset));
    EXPECT_EQ(unicode::graphemeEnd(c.text, c.offset), c.end);
  }
  // Walking by graphemeEnd finds the same characters as the whole-text boundaries.
  for (std::string s : {std::string("a\xCC\x81\r\n\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD!"),
                        std::string("\xE0\xA4\xA8\xE0\xA4\xBF x")}) {
    std::vector<size_t> walked{0};
    for (size_t i = 0; i < s.size();) walked.push_back(i = unicode::graphemeEnd(s, i));
    EXPECT_EQ(walked, unicode::graphemeBoundaries(s)) << hex(s);
  }
}

TEST(UnicodeCodePoints, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                     0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(unicode::isWhiteSpace(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c :
       {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x41, 0x180E, 0x200B, 0x2060, 0xFEFF, 0xFFFD})
    EXPECT_FALSE(unicode::isWhiteSpace(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(UnicodeCodePoints, AsciiLowercaseLowersOnlyAsciiLetters) {
  struct Case {
    std::string text, lowered;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"MxFP4", "mxfp4"},
                                         {"Model.SafeTensors", "model.safetensors"},
                                         {"@[Z`{", "@[z`{"},
                                         {"\xC3\x84\xC3\x96X", "\xC3\x84\xC3\x96x"},  // ÄÖX
                                         {"\xC0\xFFZ", "\xC0\xFFz"}})
    EXPECT_EQ(unicode::asciiLowercase(c.text), c.lowered) << hex(c.text);
}

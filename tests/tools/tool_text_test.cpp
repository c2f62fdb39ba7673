#include "runtime/tools/tool_text.h"

#include <gtest/gtest.h>

#include "runtime/tools/json_leading_object_scanner.h"

namespace corlith {
namespace {

// Where the first occurrence ends when the text arrives in pieces of `step` bytes (0: whole),
// given `held` as the bytes seen before the text: the offset past it in the text, or none.
std::optional<size_t> findInPieces(const std::string& held, const std::string& text,
                                   const std::string& marker, size_t step) {
  std::string tail = held;
  step = step == 0 ? std::max<size_t>(text.size(), 1) : step;
  for (size_t at = 0; at < text.size(); at += step) {
    std::string_view piece = std::string_view(text).substr(at, step);
    if (auto after = tooltext::findAcross(tail, piece, marker)) return at + *after;
    EXPECT_LT(tail.size(), marker.size());
  }
  return std::nullopt;
}

TEST(ToolText, FindAcrossPiecesFindsWhatOneSearchFinds) {
  struct Case {
    std::string held, text, marker;
  };
  const Case cases[] = {
      {"", "plain text then </tool_call> and more", "</tool_call>"},
      {"", "no end here at all", "</tool_call>"},
      {"", "<</</t</tool_cal</tool_call>", "</tool_call>"},
      {"", "aaaaaaab", "aaab"},
      {"", "abababac ababacab", "ababac"},
      {"</tool", "_call> rest", "</tool_call>"},   // begun by the held bytes
      {"xyz</", "x</tool_call>", "</tool_call>"},  // held bytes that lead nowhere
      {"", "}", "}"},
      {"", "\xE2\x9C\x93 then \xE2\x9C\x93\xE2\x9C\x94", "\xE2\x9C\x93\xE2\x9C\x94"},
  };
  for (const auto& c : cases) {
    std::string all = c.held + c.text;
    size_t at = all.find(c.marker);
    std::optional<size_t> expected;
    if (at != std::string::npos) expected = at + c.marker.size() - c.held.size();
    for (size_t step : {0, 1, 2, 3, 4, 7})
      EXPECT_EQ(findInPieces(c.held, c.text, c.marker, step), expected)
          << c.text << " in steps of " << step;
  }
}

// Trimming takes Unicode white space and nothing else: a malformed sequence whose bits would
// spell a space (without checking its continuation bytes) stays, and so does what follows it.
TEST(ToolText, TrimTakesOnlyWhiteSpace) {
  struct Case {
    std::string text, trimmed;
  };
  const Case cases[] = {
      {" \t\r\n", ""},
      {"\xE2\x80\xA8 a b\xE3\x80\x80\xC2\xA0", "a b"},
      {"\xE2\x80\xE8", "\xE2\x80\xE8"},
      {" \xE2\x80\xE8 ", "\xE2\x80\xE8"},
      {"x\xE2\x80", "x\xE2\x80"},
      {"\xC2 \x85", "\xC2 \x85"},
      {"\x80\xC2\x85", "\x80"},
      {"\xE3\x80\x80\x80", "\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tooltext::trim(c.text), c.trimmed);
    EXPECT_EQ(tooltext::isBlank(c.text), c.trimmed.empty());
  }
  EXPECT_EQ(tooltext::whitespaceLengthAt("\xE2\x80\xE8", 0), 0u);
  EXPECT_EQ(tooltext::whitespaceLengthAt("a\xE2\x80\xA8", 1), 3u);
}

TEST(JSONObjectTracker, ClosesWhereTheWholeTextCloses) {
  // Strings hide braces; escapes hide quotes, also when a piece ends on the backslash.
  struct Case {
    std::string text;
    std::optional<size_t> close;
  };
  const Case cases[] = {
      {R"({"a": "}"} tail)", 10},
      {R"({"a": "\"}", "b": {"c": "\\"}} x)", 30},
      {R"({"a": "x\\"} x)", 12},
      {R"({"a": {"b": "{{{"}})", 19},
      {R"({"a": "unterminated })", std::nullopt},
  };
  for (const auto& c : cases) {
    for (size_t step : {1, 2, 3, 5, 64}) {
      JSONLeadingObjectScanner::Tracker tracker;
      std::optional<size_t> close;
      for (size_t at = 0; at < c.text.size() && !close; at += step)
        if (auto end = tracker.feed(std::string_view(c.text).substr(at, step))) close = at + *end;
      EXPECT_EQ(close, c.close) << c.text << " in steps of " << step;
    }
  }
}

}  // namespace
}  // namespace corlith

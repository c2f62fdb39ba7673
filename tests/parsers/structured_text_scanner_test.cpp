/*
 * Checks the walker that finds separators and closing brackets in text while skipping quoted and
 * marked runs, then the helpers that turn raw parameter text into typed values. The scanner tests
 * share three constant instances that differ in their quote characters and in an optional marker
 * string, and they compare byte offsets or split pieces. The helper tests read types from schemas
 * and look up parameters in a small tool list built by one function. Absent schemas, parameters
 * and tool lists are tested beside the ordinary cases, since each has a defined fallback.
 */
#include "runtime/tools/parsers/structured_text_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/json/json.h"
#include "runtime/tools/parsers/tool_parser_utilities.h"

namespace corlith {
namespace {

using Pieces = std::vector<std::string>;

Pieces split(const StructuredTextScanner& s, std::string_view text, char sep = ',') {
  Pieces out;
  for (auto p : s.splitTopLevel(text, sep)) out.emplace_back(p);
  return out;
}

// An apostrophe opens a quoted run only for the first of these; to the other two it is plain text.
// The third also treats everything between two <escape> markers as opaque.
const StructuredTextScanner kPython{{'\'', '"'}, std::nullopt};
const StructuredTextScanner kDouble{{'"'}, std::nullopt};
const StructuredTextScanner kGemma{{'"'}, std::string("<escape>")};

// Pieces keep their surrounding blanks, so callers must trim them. An empty piece at the front or
// in the middle is kept, because "a,,b" must stay distinguishable from "a,b", but one after a
// final comma is dropped. Blank text gives no pieces at all.
TEST(StructuredTextScanner, SplitsOnlyAtTopLevelSeparators) {
  EXPECT_EQ(split(kPython, "a, [b, c], 'd,e'"), (Pieces{"a", " [b, c]", " 'd,e'"}));
  EXPECT_EQ(split(kPython, "a,,b"), (Pieces{"a", "", "b"}));
  EXPECT_EQ(split(kPython, "a,"), (Pieces{"a"}));
  EXPECT_EQ(split(kPython, ",a"), (Pieces{"", "a"}));
  EXPECT_EQ(split(kPython, ""), Pieces{});
  EXPECT_EQ(split(kPython, "  \n "), Pieces{});
  EXPECT_EQ(split(kGemma, "x=<escape>a,b<escape>, y=1"), (Pieces{"x=<escape>a,b<escape>", " y=1"}));
  // An unclosed marker run ends the walk: the rest is the last piece.
  EXPECT_EQ(split(kGemma, "x=1, y=<escape>a,b"), (Pieces{"x=1", " y=<escape>a,b"}));
  // Inside a double-quoted run an escaped quote does not close it; outside, a backslash is plain.
  EXPECT_EQ(split(kDouble, R"("a\",b",c)"), (Pieces{R"("a\",b")", "c"}));
  EXPECT_EQ(split(kDouble, R"(a\,b)"), (Pieces{R"(a\)", "b"}));
}

TEST(StructuredTextScanner, EndOfGroupMatchesTheOpenersCloser) {
  // The inner pair closes at 4, so the match for offset 0 is the parenthesis at 6.
  EXPECT_EQ(kPython.endOfGroup("(a(b)c)d", 0), 6u);
  // A closer of the wrong kind ends the search with no result rather than being skipped.
  EXPECT_EQ(kPython.endOfGroup("(a]", 0), std::nullopt);
  EXPECT_EQ(kPython.endOfGroup("(a", 0), std::nullopt);
  EXPECT_EQ(kPython.endOfGroup("(')')", 0), 4u);
  EXPECT_EQ(kPython.endOfGroup("x(a)", 0), std::nullopt);  // no opener there
  EXPECT_EQ(kPython.endOfGroup("x(a)", 1), 3u);
  EXPECT_EQ(kPython.endOfGroup("(a)", 3), std::nullopt);
  // The brace at 11 lies between the markers and doesn't count; the one at 20 closes the group.
  EXPECT_EQ(kGemma.endOfGroup("{a:<escape>}<escape>}", 0), 20u);
  EXPECT_EQ(kGemma.endOfGroup("{a:<escape>}", 0), std::nullopt);
}

TEST(StructuredTextScanner, FirstTopLevelIndex) {
  EXPECT_EQ(kPython.firstTopLevelIndex('=', "f(a=1)"), std::nullopt);
  EXPECT_EQ(kPython.firstTopLevelIndex('=', "a=(b=1)"), 1u);
  // An opening bracket can itself be the target, and is found at top level before it starts a
  // group.
  EXPECT_EQ(kPython.firstTopLevelIndex('(', "tools.f(x)"), 7u);
  EXPECT_EQ(kPython.firstTopLevelIndex(':', "'a:b':c"), 5u);
  // A bracket with a combining mark on it is another character.
  EXPECT_EQ(kPython.firstTopLevelIndex('(', "f(\xCC\x81x)(y)"), 6u);
  // Plain runs are stepped over: a mark on a plain letter, an escaped plain letter in quotes.
  EXPECT_EQ(kPython.firstTopLevelIndex('(', "ab\xCC\x81 c(x)"), 6u);
  // The escaped apostrophe at 5 leaves the quote open, so the comma at 7 is skipped and the one at
  // 10 is found.
  EXPECT_EQ(kPython.firstTopLevelIndex(',', R"('a\b\'c,d',e)"), 10u);
  EXPECT_EQ(kPython.firstTopLevelIndex('x', "abc x"), 4u);
}

TEST(StructuredTextScanner, DeepNestingIsWalkedWithoutRecursion) {
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  EXPECT_EQ(kPython.endOfGroup(deep, 0), deep.size() - 1);
}

// Sorting makes the comparison independent of the order in which types are collected, so expected
// lists must be written sorted.
std::vector<std::string> types(const char* schemaJSON) {
  JSONValue schema = parseJSON(schemaJSON);
  auto t = extractTypesFromSchema(&schema);
  std::sort(t.begin(), t.end());
  return t;
}

TEST(ParserUtilities, TypesFromSchema) {
  using T = std::vector<std::string>;
  // Without a usable type the answer is string, whether the schema is null, empty or only has
  // untyped branches.
  EXPECT_EQ(extractTypesFromSchema(nullptr), T{"string"});
  EXPECT_EQ(types("{}"), T{"string"});
  EXPECT_EQ(types(R"({"anyOf": [{"description": "x"}]})"), T{"string"});
  EXPECT_EQ(types(R"({"type": ["integer", "null"]})"), (T{"integer", "null"}));
  // Enum values supply the types when none is stated: 1 counts as integer and 1.5 as number.
  EXPECT_EQ(types(R"({"enum": [true, 1, 1.5, "a", null]})"),
            (T{"boolean", "integer", "null", "number", "string"}));
  EXPECT_EQ(types(R"({"oneOf": [{"type": "array"}, {"type": "object"}]})"), (T{"array", "object"}));
}

// The same tool name appears twice, the second time without parameters. The lookups below still
// find all three parameters, so the bare entry must not hide the full one.
ToolSpecList weatherToolsWithBareEntry() {
  return {
      parseJSON(
          R"({"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object",
      "properties": {"days": {"type": "integer"}, "flag": {"type": "boolean"}, "city": {"type": "string"}}}}})")
          .asObject(),
      parseJSON(R"({"type": "function", "function": {"name": "get_weather"}})").asObject()};
}

TEST(ParserUtilities, ParameterLookupsAndConversion) {
  auto tools = weatherToolsWithBareEntry();
  EXPECT_EQ(getParameterType("get_weather", "days", tools), "integer");
  EXPECT_EQ(getParameterType("get_weather", "nope", tools), std::nullopt);
  EXPECT_EQ(getParameterType("get_weather", "days", std::nullopt), std::nullopt);
  EXPECT_EQ(getParameterConfig("get_weather", tools).size(), 3u);
  EXPECT_TRUE(getParameterConfig("other", tools).empty());
  // The declared type decides the result: 42 becomes a number for days but stays text for city. An
  // undeclared parameter or an absent tool list also leaves it as text.
  EXPECT_EQ(convertParameterValue("42", "days", "get_weather", tools), JSONValue(42));
  EXPECT_EQ(convertParameterValue("yes", "flag", "get_weather", tools), JSONValue(true));
  EXPECT_EQ(convertParameterValue("42", "city", "get_weather", tools), JSONValue("42"));
  EXPECT_EQ(convertParameterValue("42", "other", "get_weather", tools), JSONValue("42"));
  EXPECT_EQ(convertParameterValue("42", "days", "get_weather", std::nullopt), JSONValue("42"));
}

// Quotes come off only as a matching pair, and spaces and tabs are trimmed but a newline is not,
// so a name after a newline keeps its quotes. A lone quote gives an empty name. With an empty or
// absent tool list, any name counts as declared.
TEST(ParserUtilities, NamesAndDeclaredTools) {
  EXPECT_EQ(extractName("  'city'  "), "city");
  EXPECT_EQ(extractName("\t\"x\""), "x");
  EXPECT_EQ(extractName("\"city'"), "\"city'");
  EXPECT_EQ(extractName("\n'city'"), "\n'city'");
  EXPECT_EQ(extractName("'"), "");
  EXPECT_TRUE(isDeclaredTool("anything", ToolSpecList{}));
  EXPECT_TRUE(isDeclaredTool("anything", std::nullopt));
  EXPECT_TRUE(isDeclaredTool("get_weather", weatherToolsWithBareEntry()));
  EXPECT_FALSE(isDeclaredTool("get_time", weatherToolsWithBareEntry()));
}

}  // namespace
}  // namespace corlith

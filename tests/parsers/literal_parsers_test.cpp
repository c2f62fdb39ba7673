// The Python literal parser, the bare-key JSON parser and the JSON prefix scanner.
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "runtime/tools/parsers/bare_key_json_parser.h"
#include "runtime/tools/parsers/json_prefix_scanner.h"
#include "runtime/tools/parsers/python_literal_parser.h"

namespace corlith {
namespace {

// The literal as compact JSON, or "none".
std::string literal(std::string_view text) {
  // A parsed string is written with its quotes, so the text "none" can't be confused with a failed
  // parse.
  auto v = PythonLiteralParser::parse(text);
  return v ? writeJSON(*v) : "none";
}

// Parentheses alone only group, so (5) is 5, while a comma makes a sequence: (5,) gives [5] and a
// bare 1, 2 gives [1,2]. One trailing comma is allowed but an empty slot is not. A repeated key
// keeps its last value. An integer one past the signed 64-bit maximum is read as a double, hence
// the .0 in its expected text.
TEST(PythonLiteralParser, Table) {
  struct Case {
    const char* text;
    const char* json;
  } cases[] = {
      {"[1, 'a', True, None, 2.5]", R"([1,"a",true,null,2.5])"},
      {R"({'a': (1, 2), "b": {}})", R"({"a":[1,2],"b":{}})"},
      {"(5)", "5"},
      {"(5,)", "[5]"},
      {"()", "[]"},
      {"((1, 2))", "[1,2]"},
      {"1, 2", "[1,2]"},
      {"1, 2,", "[1,2]"},
      {"1 2", "none"},
      {"1,,2", "none"},
      {"[1] x", "none"},
      {"[1, 2,]", "[1,2]"},
      {"{'a': 1,}", R"({"a":1})"},
      {"{1: 2}", "none"},
      {"{a: 1}", "none"},
      {"{'a': 1, 'a': 2}", R"({"a":2})"},
      {R"('a\nb')", R"("a\nb")"},
      {R"('\x41')", R"("\\x41")"},
      {R"('\u00e9')", "\"\xC3\xA9\""},
      {R"('\ud800')", "none"},
      {R"('\U0001F600')", "\"\xF0\x9F\x98\x80\""},
      {R"('\u00e')", "none"},
      {R"('it\'s' )", R"("it's")"},
      {"'abc", "none"},
      {"r'abc'", "none"},
      {"1_000", "1000"},
      {"1_000.5", "1000.5"},
      {"0x10", "16.0"},
      {"1e400", "none"},
      {"inf", "none"},
      {"nan", "none"},
      {"-7", "-7"},
      {"9223372036854775808", "9223372036854775808.0"},
      {"true", "true"},
      {"TRUE", "none"},
      {"nil", "null"},
      {"Paris", "none"},
      {" \n [1]\n ", "[1]"},
      {"", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(literal(c.text), c.json) << c.text;
}

TEST(PythonLiteralParser, NestingLimit) {
  auto nested = [](int n, const char* inner) {
    return std::string(n, '[') + inner + std::string(n, ']');
  };
  // Scalars use up a level too. 31 lists around 1 make 32 levels and pass, 32 lists around 1 make
  // 33 and fail, yet 32 lists with nothing inside still pass.
  EXPECT_NE(literal(nested(31, "1")), "none");
  EXPECT_EQ(literal(nested(32, "1")), "none");
  EXPECT_NE(literal(nested(32, "")), "none");
  EXPECT_EQ(literal(nested(33, "")), "none");
  // Hostile depth is refused, not recursed into.
  EXPECT_EQ(literal(std::string(1000000, '(')), "none");
}

std::string bareKey(std::string_view text) {
  auto v = BareKeyJSONParser{}.parse(text);
  return v ? writeJSON(*v) : "none";
}

// Only an object or array may stand at the top, so 42 and a lone string give nothing. Bare keys
// may hold dots, hyphens, underscores and non-ASCII letters, but no spaces. Values get no such
// leniency: an unquoted Paris fails the whole text.
TEST(BareKeyJSONParser, Table) {
  struct Case {
    const char* text;
    const char* json;
  } cases[] = {
      {R"({city: "Paris", days: 3})", R"({"city":"Paris","days":3})"},
      {R"({"a": {b: [1, {c: true}]}})", R"({"a":{"b":[1,{"c":true}]}})"},
      {"{a: 1,}", R"({"a":1})"},
      {"[1, 2,]", "[1,2]"},
      {"{a.b-c_d: 1}", R"({"a.b-c_d":1})"},
      {"{\xC3\xA9t\xC3\xA9: 1}", "{\"\xC3\xA9t\xC3\xA9\":1}"},
      {"{my key: 1}", "none"},
      {"{'a': 1}", "none"},
      {"{a:1,,b:2}", "none"},
      {R"({a: "x:y, z"})", R"({"a":"x:y, z"})"},
      {"{city: Paris}", "none"},
      {"{a: 1} x", "none"},
      {"42", "none"},
      {R"("x")", "none"},
      {"", "none"},
      {"   ", "none"},
      {"[1,,2]", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(bareKey(c.text), c.json) << c.text;
}

// The text is balanced and well formed apart from its depth, so nesting is the only reason left to
// refuse it.
TEST(BareKeyJSONParser, DeepNestingGivesNothing) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "{a:";
  deep += "1" + std::string(5000, '}');
  EXPECT_EQ(bareKey(deep), "none");
}

using R = JSONPrefixScanner::Result;

// A scanner remembers its position between calls, so each table row needs a fresh one.
R scanOnce(std::string_view text) {
  JSONPrefixScanner s;
  return s.scan(text);
}

// The number in complete is the byte offset just past the value: leading blanks count, so "  {}"
// gives 4, and trailing text does not, so "[] []" gives 2. A top-level 42 needs more input because
// another digit could follow, and the space in "42 " settles it. A leading 0 can't be extended, so
// 01 completes after one byte, whereas in [01] the 1 stands where a comma or bracket must be.
TEST(JSONPrefixScanner, Table) {
  struct Case {
    const char* text;
    R result;
  } cases[] = {
      {R"({"a": [1, 2.5e-3, true, null, "x\u00e9"]})", R::complete(41)},
      {R"({"a": [1, 2.5e-3, true, null, "x\u00e9"])", R::needMore()},
      {"  {}", R::complete(4)},
      {"[1,]", R::invalid()},
      {R"({"a": 1,})", R::invalid()},
      {"{a: 1}", R::invalid()},
      {"42", R::needMore()},
      {"42 ", R::complete(2)},
      {"01", R::complete(1)},
      {"[01]", R::invalid()},
      {"[-]", R::invalid()},
      {"[1.]", R::invalid()},
      {"[1e]", R::invalid()},
      {"[1e+]", R::invalid()},
      {"[-0.5E+7]", R::complete(9)},
      {"tru", R::needMore()},
      {"trux", R::invalid()},
      {"null", R::complete(4)},
      {R"("\x")", R::invalid()},
      {"\"a\nb\"", R::invalid()},
      {R"("\u12")", R::invalid()},
      {"\"\xC3\xA9\"", R::complete(4)},
      {"[] []", R::complete(2)},
      {"", R::needMore()},
  };
  for (const auto& c : cases) EXPECT_EQ(scanOnce(c.text), c.result) << c.text;
}

// The limit trips on the opener itself, at the 257th level, without waiting for closers.
TEST(JSONPrefixScanner, DepthLimit) {
  EXPECT_EQ(scanOnce(std::string(256, '[')), R::needMore());
  EXPECT_EQ(scanOnce(std::string(257, '[')), R::tooDeep());
}

TEST(JSONPrefixScanner, ResumesWhereItStopped) {
  const std::string text = R"({"a": 1})";
  JSONPrefixScanner s;
  // The caller passes the whole text so far each time, not just the new part. Prefixes of 1 to 7
  // bytes all lack the closing brace, and the eighth byte completes the value.
  for (size_t n = 1; n < text.size(); ++n) EXPECT_EQ(s.scan(text.substr(0, n)), R::needMore()) << n;
  EXPECT_EQ(s.scan(text), R::complete(8));
  EXPECT_EQ(s.scan(text), R::needMore());  // nothing new arrived
  // Text that has grown since completion reports the same end again, and the added bytes are not
  // counted.
  EXPECT_EQ(s.scan(text + " more"), R::complete(8));
}

}  // namespace
}  // namespace corlith

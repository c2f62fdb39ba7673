// The value-level argument coercion the dialect parsers type their text values with.
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "runtime/tools/tool_argument_normalization.h"

namespace corlith {
namespace {

// Fragments are allowed for the value because most rows pass a bare string or number, while a
// schema is an object. Writing the result as JSON shows its kind as well as its value, so 5 and
// "5" differ.
std::string normalized(const char* valueJSON, const char* schemaJSON, int depth = 0) {
  JSONReadOptions fragments;
  fragments.allowFragments = true;
  JSONValue value = parseJSON(valueJSON, fragments);
  JSONValue schema = parseJSON(schemaJSON);
  return writeJSON(ToolArgumentNormalization::normalize(value, &schema, depth));
}

// A string is converted only if the schema points to one kind and the text fits it; otherwise it
// comes back unchanged. Integer with boolean is ambiguous, so "1" stays text, but number with
// integer counts as one numeric kind. Allowing string also blocks conversion, even for "None", and
// so does a $ref.
TEST(ValueNormalization, StringsBecomeTheOneDeclaredKind) {
  struct Case {
    const char* value;
    const char* schema;
    const char* expected;
  } cases[] = {
      {R"("5")", R"({"type": "integer"})", "5"},
      {R"(" 7 ")", R"({"type": "integer"})", "7"},
      {R"("5.0")", R"({"type": "integer"})", "5"},
      {R"("5e0")", R"({"type": "integer"})", "5"},
      {R"("5.5")", R"({"type": "integer"})", R"("5.5")"},
      {R"("9999999999999999999999")", R"({"type": "integer"})", R"("9999999999999999999999")"},
      {R"("2.50e1")", R"({"type": "number"})", "25"},
      {R"("5.5")", R"({"type": "number"})", "5.5"},
      {R"("inf")", R"({"type": "number"})", R"("inf")"},
      {R"("0x10")", R"({"type": "number"})", "16.0"},
      {R"("YES")", R"({"type": "boolean"})", "true"},
      {R"("off")", R"({"type": "boolean"})", "false"},
      {R"("maybe")", R"({"type": "boolean"})", R"("maybe")"},
      {R"("None")", R"({"type": ["integer", "null"]})", "null"},
      {R"("null")", R"({"type": "integer"})", R"("null")"},
      {R"("None")", R"({"type": ["string", "null"]})", R"("None")"},
      {R"("1")", R"({"type": ["integer", "boolean"]})", R"("1")"},
      {R"("1.5")", R"({"type": ["number", "integer"]})", "1.5"},
      {R"("{'a': 1}")", R"({"type": "object"})", R"({"a":1})"},
      {R"("[1]")", R"({"type": "object"})", R"("[1]")"},
      {"\"(1, 2)\"", R"({"type": "array", "items": {"type": "integer"}})", "[1,2]"},
      {R"(["1", 2])", R"({"type": "array", "items": {"type": "integer"}})", "[1,2]"},
      {R"({"n": "1", "x": "yes"})",
       R"({"type": "object", "properties": {"n": {"type": "number"}}, "additionalProperties": {"type": "boolean"}})",
       R"({"n":1,"x":true})"},
      {R"("4")", R"({"type": "int64"})", "4"},
      {R"("4")", R"({"type": "double"})", R"("4")"},
      {R"("4")", R"({"$ref": "#/x", "type": "integer"})", R"("4")"},
      {R"("4")", R"({"anyOf": [{"type": "integer"}, {"type": "null"}]})", "4"},
      {R"("4")", R"({"allOf": [{"type": "integer"}, {"type": "string"}]})", R"("4")"},
      {"1", R"({"type": "string"})", "1"},
  };
  // Containers are normalized inside too: in the row with n and x, n follows its own property
  // schema and becomes 1, while x falls back to additionalProperties and becomes true.
  for (const auto& c : cases)
    EXPECT_EQ(normalized(c.value, c.schema), c.expected) << c.value << " " << c.schema;
}

// The starting depth is passed in, so the limit is reached without building nested data. Depth 31
// still converts "5" to 5, and depth 32 returns the string untouched.
TEST(ValueNormalization, DepthLimit) {
  EXPECT_EQ(normalized(R"("5")", R"({"type": "integer"})", 31), "5");
  EXPECT_EQ(normalized(R"("5")", R"({"type": "integer"})", 32), R"("5")");
}

}  // namespace
}  // namespace corlith

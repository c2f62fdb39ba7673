/*
 * Exercises the JSON value type and its readers: number kinds, conversion from loose values,
 * schema derivation, nesting depth and the JSON5 extensions. Most tests parse or build a value,
 * pass it through one operation, and compare the result with a value built directly or with
 * written text. Integers and doubles are distinct kinds that never compare equal, so many checks
 * turn on which of the two comes out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/json/json.h"

using corlith::JSONArray;
using corlith::JSONValue;
using corlith::parseJSON;
using corlith::parseJSON5;
using corlith::writeJSON;

// A double with no fraction becomes an integer only if it fits in signed 64 bits. The lower bound,
// -2^63, fits exactly and converts, while 2^63 is one past the maximum and stays a double, as do
// 1e20 and infinity. Negative zero becomes plain 0, which loses its sign.
TEST(JSONValueFrom, IntegralDoublesBecomeInts) {
  struct Case {
    JSONValue in;
    JSONValue out;
  } cases[] = {
      {JSONValue(2.0), JSONValue(2)},
      {JSONValue(2.5), JSONValue(2.5)},
      {JSONValue(-0.0), JSONValue(0)},
      {JSONValue(1e20), JSONValue(1e20)},
      {parseJSON("[1e2]")[0], JSONValue(100)},
      {JSONValue(true), JSONValue(true)},
      {JSONValue(1), JSONValue(1)},
      {JSONValue(-9223372036854775808.0), JSONValue(std::numeric_limits<int64_t>::min())},
      {JSONValue(9223372036854775808.0), JSONValue(9223372036854775808.0)},
      {JSONValue(std::numeric_limits<double>::infinity()),
       JSONValue(std::numeric_limits<double>::infinity())},
  };
  for (const auto& c : cases) {
    JSONValue got = JSONValue::fromLoose(c.in);
    EXPECT_EQ(got, c.out) << writeJSON(c.out);
    EXPECT_EQ(got.kind(), c.out.kind()) << writeJSON(c.out);
  }
  // The reader's true is a boolean, never int(1).
  EXPECT_TRUE(JSONValue::from(parseJSON("[true]")[0]).isBool());
  // There and back is not the identity for integral doubles.
  EXPECT_EQ(JSONValue::from(JSONValue(2.0).sendableValue()), JSONValue(2));
  // The reader has the same boundary: the largest signed 64-bit value stays an integer and the
  // next one is a double.
  EXPECT_TRUE(parseJSON("[9223372036854775807]")[0].isInt());
  EXPECT_TRUE(parseJSON("[9223372036854775808]")[0].isDouble());
}

// Conversion reaches through arrays and objects at every level, so 3.0 and 4.0 become integers
// while 4.5 beside them is left alone.
TEST(JSONValueFrom, ConvertsNestedValues) {
  JSONValue loose = parseJSON(R"({"a": [{"b": 3.0, "c": {"d": [4.0, 4.5]}}]})");
  JSONValue v = JSONValue::fromLoose(loose);
  EXPECT_TRUE(v["a"][0].isObject());
  EXPECT_TRUE(v["a"][0]["b"].isInt());
  EXPECT_TRUE(v["a"][0]["c"].isObject());
  EXPECT_EQ(writeJSON(v), R"({"a":[{"b":3,"c":{"d":[4,4.5]}}]})");
}

TEST(JSONValueDecoding, KindsOfAMixedArray) {
  JSONValue v = parseJSON(R"([1, 1.5, "a", null, true, {"k": []}])");
  JSONValue expected = JSONValue::array(
      {1, 1.5, "a", nullptr, true, JSONValue::object({{"k", JSONValue::array()}})});
  EXPECT_EQ(v, expected);
  // Kinds are compared one by one as well, so a failure names the index of the element that
  // differs.
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i].kind(), expected[i].kind()) << i;
  EXPECT_FALSE(JSONValue(1) == JSONValue(1.0));
  EXPECT_TRUE(JSONValue(0.0) == JSONValue(-0.0));
  corlith::JSONError e = corlith::JSONError::cannotDecodeValue();
  EXPECT_EQ(e.caseName(), "dataCorrupted");
  EXPECT_NE(e.message().find("Cannot decode JSON value"), std::string::npos);
}

TEST(JSONValueSchema, ByExample) {
  EXPECT_EQ(JSONValue::array().asSchema(), JSONValue::object({{"type", "array"}}));
  // The item schema comes from the first element alone: the string after 1 has no effect, and an
  // empty array gets no items entry.
  EXPECT_EQ(
      JSONValue::array({1, "x"}).asSchema(),
      JSONValue::object({{"type", "array"}, {"items", JSONValue::object({{"type", "integer"}})}}));
  // Unlike an empty array, an empty object still carries its member list, as an empty properties
  // object.
  EXPECT_EQ(parseJSON(R"({"a": 1.5, "b": null, "c": {}})").asSchema(),
            parseJSON(R"({"type": "object", "properties": {"a": {"type": "number"},
                        "b": {"type": "null"}, "c": {"type": "object", "properties": {}}}})"));
  EXPECT_EQ(JSONValue(true).asSchema()["type"], JSONValue("boolean"));
  EXPECT_EQ(JSONValue("s").asSchema()["type"], JSONValue("string"));
}

TEST(JSONDepth, TenThousandDeepIsRefusedInBothModes) {
  for (bool json5 : {false, true}) {
    corlith::JSONReadOptions o;
    o.json5 = json5;
    for (const char* open : {"[", "{\"a\":"}) {
      std::string deep;
      // The openers are never closed, so the text is also incomplete. The depth error must come
      // first, which means the reader stops while descending and not at the end of input.
      for (int i = 0; i < 10000; ++i) deep += open;
      try {
        parseJSON(deep, o);
        FAIL() << "accepted";
      } catch (const corlith::JSONError& e) {
        EXPECT_EQ(e.caseName(), "tooDeep");
        EXPECT_EQ(e.message(), "JSON nesting is deeper than 512 levels");
      }
    }
  }
  // Just under the limit still reads.
  std::string ok = std::string(511, '[') + std::string(511, ']');
  // The text is written back unchanged, so all 511 levels survive reading and writing.
  EXPECT_EQ(writeJSON(parseJSON(ok)), ok);
}

// Building the value in code bypasses the reader's depth limit, giving 10001 nested arrays.
// Comparison and destruction must then cope with a depth that parsing would refuse.
TEST(JSONDepth, DeepValueBuiltInCodeIsDestroyedAndCompared) {
  JSONValue v = JSONValue::array();
  for (int i = 0; i < 10000; ++i) v = JSONArray{v};
  JSONValue w = v;  // shared
  EXPECT_EQ(v, w);
  // Both holders are cleared inside the test, so the deep value is torn down before the success
  // line is reached.
  v = JSONValue();
  w = JSONValue();
  SUCCEED();
}

TEST(JSON5, EdgeCasesReadAsTheirStrictForms) {
  struct Case {
    const char* json5;
    const char* strict;
  } cases[] = {
      {"{a: 1, /* c */ b: [1, 2,], // c\n}", R"({"a":1,"b":[1,2]})"},
      {"{'k': 'it\\'s', \"d\": \"x\"}", R"({"k":"it's","d":"x"})"},
      {"[0x1F, -0xA, +3, .5, 5., 1e3]", "[31,-10,3,0.5,5.0,1000.0]"},
      {"{$id_1: 'a\\\nb'}", R"({"$id_1":"ab"})"},
  };
  // Each text must also fail in the strict reader, which proves that the row really uses an
  // extension. A decimal point or exponent makes a double, so 5. is written as 5.0 and 1e3 as
  // 1000.0, while hex gives integers. A backslash before a line break joins the two parts of a
  // string with nothing between them.
  for (const auto& c : cases) {
    EXPECT_EQ(writeJSON(parseJSON5(c.json5)), c.strict) << c.json5;
    EXPECT_THROW(parseJSON(c.json5), corlith::JSONError) << c.json5;
  }
  JSONValue v = parseJSON5("[NaN, Infinity, -Infinity, +Infinity]");
  // NaN is unequal to itself, so it needs isnan where the infinities can be compared directly.
  EXPECT_TRUE(std::isnan(v[0].asDouble()));
  EXPECT_EQ(v[1].asDouble(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[2].asDouble(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[3].asDouble(), std::numeric_limits<double>::infinity());
  // The sign counts toward the range: 0x8000000000000000 is too large as a positive integer, but
  // negated it is exactly the minimum. The third number is 2^64 and falls back to a double.
  JSONValue hex = parseJSON5("[0x7FFFFFFFFFFFFFFF, -0x8000000000000000, 0x10000000000000000]");
  EXPECT_EQ(hex[0], JSONValue(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(hex[1], JSONValue(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(hex[2], JSONValue(18446744073709551616.0));
  // Strict files read the same under both readers.
  const char* strict = R"({"a": [1, 2.5, "x\/y", null, true], "b": {"c": -0}})";
  EXPECT_EQ(parseJSON5(strict), parseJSON(strict));
  // The relaxed reader still has limits: a leading zero, a doubled comma, a space in a bare key,
  // an unclosed string and a hex prefix without digits are all errors.
  for (const char* bad : {"[01]", "[1,,]", "{a b: 1}", "['x]", "[0x]"})
    EXPECT_THROW(parseJSON5(bad), corlith::JSONError) << bad;
}

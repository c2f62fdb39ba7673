#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "platform/json/json.h"
#include "platform/unicode/unicode.h"

using corlith::JSONValue;
using corlith::parseJSON;
using corlith::writeJSON;

TEST(JSONCore, KindsAreKeptAsRead) {
  JSONValue v = parseJSON(
      R"([1, 1.5, "a", null, true, {"k": []}, 9223372036854775807, 9223372036854775808])");
  ASSERT_EQ(v.size(), 8u);
  EXPECT_TRUE(v[0].isInt());
  EXPECT_TRUE(v[1].isDouble());
  EXPECT_TRUE(v[2].isString());
  EXPECT_TRUE(v[3].isNull());
  EXPECT_TRUE(v[4].isBool());
  EXPECT_TRUE(v[5]["k"].isArray());
  EXPECT_TRUE(v[6].isInt());
  EXPECT_TRUE(v[7].isDouble());
}

// An integer beyond 64 bits is a double (as before) that keeps its digits, so it is written
// back as read: tool schemas state "maximum": 18446744073709551615.
TEST(JSONCore, IntegersBeyond64BitsWriteBackExactly) {
  for (const char* text : {"18446744073709551615", "9223372036854775808", "-9223372036854775809",
                           "123456789012345678901234567890"}) {
    SCOPED_TRACE(text);
    for (bool json5 : {false, true}) {
      corlith::JSONReadOptions options;
      options.json5 = json5;
      options.allowFragments = true;
      JSONValue v = parseJSON(text, options);
      EXPECT_TRUE(v.isDouble());
      EXPECT_TRUE(v.isWholeNumber());
      EXPECT_EQ(v.asDouble(), std::strtod(text, nullptr));
      EXPECT_EQ(writeJSON(v), text);
      EXPECT_EQ(writeJSON(JSONValue::fromLoose(JSONValue::array({v}))),
                "[" + std::string(text) + "]");
      EXPECT_EQ(v, JSONValue::exactInteger(text));
    }
  }
  // Digits decide between two exact integers that round to one double.
  EXPECT_NE(parseJSON("[18446744073709551615]"), parseJSON("[18446744073709551614]"));
  EXPECT_EQ(parseJSON("[18446744073709551615]").hash(), parseJSON("[18446744073709551615]").hash());
  EXPECT_EQ(writeJSON(parseJSON(R"({"maximum":18446744073709551615,"x":1e19})")),
            R"({"maximum":18446744073709551615,"x":1e+19})");
}

TEST(JSONCore, EqualityRules) {
  EXPECT_NE(JSONValue(1), JSONValue(1.0));
  EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
  EXPECT_EQ(JSONValue(0.0).hash(), JSONValue(-0.0).hash());
  // "é" composed and decomposed are canonically equal.
  EXPECT_EQ(JSONValue("\xC3\xA9"), JSONValue("e\xCC\x81"));
  EXPECT_EQ(JSONValue("\xC3\xA9").hash(), JSONValue("e\xCC\x81").hash());
  EXPECT_EQ(parseJSON(R"({"a":1,"b":2})"), parseJSON(R"({"b":2,"a":1})"));
}

TEST(JSONCore, WriterForms) {
  JSONValue v = parseJSON(R"({"b":"a/b","a":[1,2.5,true,null]})");
  EXPECT_EQ(writeJSON(v), R"({"b":"a/b","a":[1,2.5,true,null]})");
  corlith::JSONWriteOptions mlx;
  mlx.escapeSlash = true;
  EXPECT_EQ(writeJSON(v, mlx), R"({"b":"a\/b","a":[1,2.5,true,null]})");
  corlith::JSONWriteOptions sorted;
  sorted.sortKeys = true;
  EXPECT_EQ(writeJSON(v, sorted), R"({"a":[1,2.5,true,null],"b":"a/b"})");
  EXPECT_EQ(writeJSON(JSONValue(2.0)), "2.0");
  EXPECT_EQ(writeJSON(JSONValue("\xC3\xA9\n\x01")), "\"\xC3\xA9\\n\\u0001\"");
}

// Keys that are not UTF-8 are written repaired; two that come out the same are written once,
// with the later value, so what is written reads back to what writes the same again.
TEST(JSONCore, RepairedKeysThatCollideAreWrittenOnce) {
  JSONValue v = parseJSON("{\"\xE0\":1,\"ok\":2,\"\xE6\":3}");
  ASSERT_EQ(v.asObject().size(), 3u);
  const std::string written = writeJSON(v);
  EXPECT_EQ(written, "{\"ok\":2,\"\xEF\xBF\xBD\":3}");
  EXPECT_EQ(writeJSON(parseJSON(written)), written);
  // A repaired key meets one already holding U+FFFD; sorted output keeps the later in its order.
  JSONValue w = parseJSON("{\"\xFF\":1,\"\xEF\xBF\xBD\":2}");
  EXPECT_EQ(writeJSON(w), "{\"\xEF\xBF\xBD\":2}");
  EXPECT_EQ(writeJSON(w, corlith::JSONWriteOptions{.sortKeys = true}), "{\"\xEF\xBF\xBD\":1}");
}

TEST(JSONCore, DeepNestingIsRefused) {
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  EXPECT_THROW(parseJSON(deep), corlith::JSONError);
}

TEST(JSONCore, StrictRejectsWhatJSON5Accepts) {
  const char* text = "{// c\n a: 'x', b: 0x10, c: +1, d: .5, e: [1,], f: Infinity,}";
  EXPECT_THROW(parseJSON(text), corlith::JSONError);
  JSONValue v = corlith::parseJSON5(text);
  EXPECT_EQ(v["a"], JSONValue("x"));
  EXPECT_EQ(v["b"], JSONValue(16));
  EXPECT_EQ(v["c"], JSONValue(1));
  EXPECT_EQ(v["d"], JSONValue(0.5));
  EXPECT_EQ(v["e"].size(), 1u);
  EXPECT_TRUE(std::isinf(v["f"].asDouble()));
}

TEST(JSONCore, LargeObjectLookupUsesIndex) {
  corlith::JSONObject o;
  for (int i = 0; i < 1000; ++i) o.set("k" + std::to_string(i), i);
  for (int i = 0; i < 1000; i += 97) ASSERT_EQ(o.find("k" + std::to_string(i))->asInt(), i);
  corlith::JSONObject copy = o;
  EXPECT_EQ(copy.find("k999")->asInt(), 999);
  o.set("k5", -1);
  EXPECT_EQ(o.find("k5")->asInt(), -1);
  EXPECT_EQ(o.entries()[5].first, "k5");
}

TEST(Unicode, RepairAndGraphemes) {
  using namespace corlith::unicode;
  EXPECT_EQ(repairUtf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(repairUtf8("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
  // A family emoji with joiners is one user-perceived character.
  std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  EXPECT_EQ(graphemeCount(family + "ab"), 3u);
  EXPECT_EQ(graphemePrefix(family + "ab", 2), family + "a");
}

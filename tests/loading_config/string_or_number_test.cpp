/*
 * Covers two loosely typed JSON values: one that may be a string, number, bool or list of numbers,
 * and one that is an integer or a list of integers. The tests fix which form wins when several
 * could fit, which conversions between forms succeed, and what the errors report. Both types write
 * back the form they were read in.
 */
#include "runtime/loading/string_or_number.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corlith::string_or_number_test {

namespace {
// Decodes the first element of the parsed array, so a case wraps its value in one extra pair of
// brackets: "[[1, 2]]" tests the list 1, 2.
StringOrNumber read(const char* text) {
  return StringOrNumber::decode(parseJSON(text, json5())[0]);
}
}  // namespace

TEST(StringOrNumber, ReadingOrder) {
  using C = StringOrNumber::Case;
  // Integers win over floats, so 5 is an integer, and one fractional element turns the whole list
  // into floats. An empty list fits both and comes out as integers. A bool is not taken for a
  // number, nor a quoted 5.
  struct Case {
    const char* json;
    StringOrNumber expected;
    C kind;
  } cases[] = {
      {"[5]", StringOrNumber::int_(5), C::int_},
      {"[5.5]", StringOrNumber::float_(5.5f), C::float_},
      {"[[1, 2]]", StringOrNumber::ints({1, 2}), C::ints},
      {"[[1, 2.5]]", StringOrNumber::floats({1.0f, 2.5f}), C::floats},
      {"[[]]", StringOrNumber::ints({}), C::ints},
      {"[true]", StringOrNumber::bool_(true), C::bool_},
      {"[\"5\"]", StringOrNumber::string("5"), C::string},
  };
  for (const auto& c : cases) {
    StringOrNumber v = read(c.json);
    EXPECT_EQ(v.kind(), c.kind) << c.json;
    EXPECT_EQ(v, c.expected) << c.json;
    // Writing gives the plain value, which reads back the same.
    EXPECT_EQ(StringOrNumber::decode(v.encode()), v) << c.json;
  }
  EXPECT_EQ(writeJSON(read("[[1, 2.5]]").encode()), "[1.0,2.5]");
  // NaN is unequal to itself, so it cannot sit in the table above and needs its own check.
  EXPECT_TRUE(std::isnan(*read("[NaN]").asFloat()));
}

TEST(StringOrNumber, UnreadableValuesFailAsAString) {
  // The report names String as the expected type whatever the value looked like, even for a list
  // with a bad element.
  for (const char* json : {"[null]", "[{}]", "[[\"a\"]]", "[[[1]]]"}) {
    try {
      read(json);
      FAIL() << json;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.caseName(), "typeMismatch") << json;
      EXPECT_EQ(e.expectedType(), "String") << json;
    }
  }
  // Inside a record the error names the path.
  struct Rope {
    // The map key becomes a path part, so the error below points at rope_scaling.type and not at
    // the readable factor beside it.
    std::optional<std::map<std::string, StringOrNumber>> ropeScaling;
    static auto codingFields() {
      return std::make_tuple(field("rope_scaling", &Rope::ropeScaling));
    }
  };
  try {
    decodeRecord<Rope>(parseJSON(R"({"rope_scaling": {"factor": 8, "type": {}}})"));
    FAIL();
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.codingPath(), "rope_scaling.type");
    EXPECT_EQ(e.message(),
              "Expected to decode String but found a dictionary instead. (coding path: "
              "rope_scaling.type)");
  }
  Rope ok = decodeRecord<Rope>(parseJSON(R"({"rope_scaling": {"factor": 8, "type": "yarn"}})"));
  EXPECT_EQ(ok.ropeScaling->at("factor").asFloat(), 8.0f);
}

TEST(StringOrNumber, Conversions) {
  using V = std::vector<int64_t>;
  using F = std::vector<float>;
  // A list converts to a single number when it holds exactly one element; two or none give no
  // value.
  EXPECT_EQ(StringOrNumber::ints({7}).asInt(), 7);
  EXPECT_EQ(StringOrNumber::ints({7, 8}).asInt(), std::nullopt);
  EXPECT_EQ(StringOrNumber::ints({}).asInt(), std::nullopt);
  EXPECT_EQ(StringOrNumber::bool_(true).asInt(), 1);
  // Even a whole float such as 7.0 is not turned into an integer.
  EXPECT_EQ(StringOrNumber::float_(7.0f).asInt(), std::nullopt);
  EXPECT_EQ(StringOrNumber::string("7").asInt(), std::nullopt);
  EXPECT_EQ(StringOrNumber::floats({}).asFloat(), std::nullopt);
  EXPECT_EQ(StringOrNumber::ints({3}).asFloat(), 3.0f);
  EXPECT_EQ(StringOrNumber::bool_(false).asFloat(), 0.0f);
  EXPECT_EQ(StringOrNumber::int_(2).asFloat(), 2.0f);
  // An empty list converts to an empty list, which is a value, unlike the missing result when a
  // single float is asked for.
  EXPECT_EQ(StringOrNumber::ints({}).asFloats(), F{});
  EXPECT_EQ(StringOrNumber::ints({1, 2}).asFloats(), (F{1, 2}));
  EXPECT_EQ(StringOrNumber::string("x").asFloats(), std::nullopt);
  EXPECT_EQ(StringOrNumber::int_(4).asInts(), V{4});
  EXPECT_EQ(StringOrNumber::float_(4).asInts(), std::nullopt);
  // A bool converts to the integer 1 but not to a list of integers.
  EXPECT_EQ(StringOrNumber::bool_(true).asInts(), std::nullopt);
  // Cases never equal across kinds.
  EXPECT_NE(StringOrNumber::int_(1), StringOrNumber::float_(1));
  EXPECT_NE(StringOrNumber::int_(1), StringOrNumber::ints({1}));
  EXPECT_NE(StringOrNumber::float_(NAN), StringOrNumber::float_(NAN));
}

TEST(IntOrIntArray, ReadsAndWritesBack) {
  IntOrIntArray two = IntOrIntArray::decode(JSONValue(2));
  EXPECT_EQ(two.values(), std::vector<int64_t>{2});
  EXPECT_EQ(two[0], 2);
  // A single number answers index 9 just as it does index 0, whereas a list gives the element at
  // the index.
  EXPECT_EQ(two[9], 2);
  EXPECT_EQ(writeJSON(two.encode()), "2");
  EXPECT_EQ(writeJSON(IntOrIntArray::decode(parseJSON("[1, 2]")).encode()), "[1,2]");
  IntOrIntArray none = IntOrIntArray::decode(parseJSON("[]"));
  EXPECT_TRUE(none.values().empty());
  EXPECT_EQ(writeJSON(none.encode()), "[]");
  EXPECT_EQ(IntOrIntArray::decode(parseJSON("[1, 2]"))[1], 2);
  // The first elements tested are a string, a fraction, a list with one bad entry and null. The
  // name passed to decode becomes the coding path.
  for (const char* json : {R"(["2"])", "[1.5]", "[[1, \"a\"]]", "[null]"}) {
    try {
      IntOrIntArray::decode(parseJSON(json)[0], "eos_token_id");
      FAIL() << json;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.caseName(), "typeMismatch");
      EXPECT_EQ(e.expectedType(), "IntOrIntArray");
      EXPECT_EQ(e.description(), "Expected Int or [Int]");
      EXPECT_EQ(e.codingPath(), "eos_token_id");
      EXPECT_EQ(e.rendering(), R"(typeMismatch("IntOrIntArray", codingPath: "eos_token_id"))");
    }
  }
}

}  // namespace corlith::string_or_number_test

// Schemas are measured before the grammar engine sees them: text size, nesting, enum members
// and optional properties each have a bound, refused as invalidJSONSchema with the numbers.
#include "fm-executor/guided/schema_limits.h"

#include <gtest/gtest.h>

#include "byte_tokenizer.h"
#include "fm-executor/guided/grammar_constraint.h"
#include "fm-executor/guided/grammar_error.h"
#include "fm-executor/guided/grammar_tokenizer.h"

namespace corlith::test_guided {
namespace {

// Builds schema texts that lie just over or within each bound and checks that the refusal carries
// the exact numbers. Three builders vary one measure each: nesting, optional properties and enum
// members. The first test calls the limits directly, the second goes through the constraint
// factories. Each level here nests two deep, the object and its "properties", and the innermost
// schema adds one, so 250 levels give 501.
std::string nestedObjects(int levels) {
  std::string text = R"({"type":"integer"})";
  for (int i = 0; i < levels; ++i)
    text = R"({"type":"object","properties":{"a":)" + text + R"(},"required":["a"]})";
  return text;
}

// An object schema with `count` integer properties, the first `required` of them required.
std::string objectWith(int count, int required) {
  std::string properties, names;
  for (int i = 0; i < count; ++i) {
    properties += (i ? ",\"p" : "\"p") + std::to_string(i) + R"(":{"type":"integer"})";
    if (i < required) names += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
  }
  return R"({"type":"object","properties":{)" + properties + R"(},"required":[)" + names + "]}";
}

// Short members keep the text small: 5000 of them take 38900 bytes, below the 65536 allowed, so
// that case reaches the enum bound and not the size bound.
std::string enumOf(int count) {
  std::string text = R"({"enum":[)";
  for (int i = 0; i < count; ++i) text += (i ? ",\"v" : "\"v") + std::to_string(i) + "\"";
  return text + "]}";
}

TEST(GrammarSourceLimits, RefusesEachBoundWithItsNumbers) {
  // The five-object case has 245 optional properties in each object, under the 256 for one object,
  // but 1225 together, over the total of 1024.
  GrammarSourceLimits limits;
  struct Case {
    std::string text, message;
  } cases[] = {
      {nestedObjects(250), "The schema nests 501 levels deep; at most 64 levels are supported"},
      {std::string(600, '[') + std::string(600, ']'),
       "The schema nests 600 levels deep; at most 64 levels are supported"},
      {enumOf(100000), "The schema is 888900 bytes long; at most 65536 bytes are supported"},
      {enumOf(5000), "The schema lists 5000 enum values; at most 4096 are supported"},
      {objectWith(300, 0),
       "The schema has an object with 300 optional properties; at most 256 are supported"},
      {"[" + objectWith(250, 5) + "," + objectWith(250, 5) + "," + objectWith(250, 5) + "," +
           objectWith(250, 5) + "," + objectWith(250, 5) + "]",
       "The schema has more than 1024 optional properties; at most 1024 are supported"},
  };
  for (const auto& c : cases) {
    try {
      limits.check(c.text);
      // Reached only when nothing was thrown; it records the failure and the loop goes on with the
      // next case.
      ADD_FAILURE() << c.message;
    } catch (const GrammarError& e) {
      EXPECT_EQ(e.kind(), GrammarError::Kind::invalidJSONSchema);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // Within the bounds, and text that is no JSON, pass on to the engine.
  EXPECT_NO_THROW(limits.check(nestedObjects(31)));
  // Exactly at the bound, which is inclusive.
  EXPECT_NO_THROW(limits.check(enumOf(4096)));
  EXPECT_NO_THROW(limits.check(objectWith(261, 5)));  // 256 optional
  EXPECT_NO_THROW(limits.check("{not json"));
  EXPECT_NO_THROW(limits.check("true"));
}

TEST(GrammarSourceLimits, ConstraintsAreRefusedBeforeCompiling) {
  auto grammar = std::make_shared<const GrammarTokenizer>(byteLevelVocab(), VocabType::byteLevel,
                                                          std::vector<int32_t>{kEndToken});
  // Defaults do not apply through a function pointer, so the last two arguments are spelled out.
  // The text is no structural tag, yet the second factory must still refuse it for its depth, 201
  // levels.
  for (auto make : {&GrammarConstraint::fromJSONSchema, &GrammarConstraint::fromStructuralTag}) {
    try {
      make(grammar, nestedObjects(100), false, nullptr);
      ADD_FAILURE();
    } catch (const GrammarError& e) {
      EXPECT_EQ(e.kind(), GrammarError::Kind::invalidJSONSchema);
      EXPECT_NE(e.message().find("levels deep"), std::string::npos) << e.message();
    }
  }
  // 41 levels, within the 64 allowed.
  EXPECT_TRUE(GrammarConstraint::fromJSONSchema(grammar, nestedObjects(20)));
}

}  // namespace
}  // namespace corlith::test_guided

// Schemas the grammar engine would compile into something else than they say are refused
// before compiling: an "allOf" of several schemas (compiled as any value) and "$ref" references
// that lead back to themselves before any value is written (no output can end).
#include "fm-executor/guided/schema_support.h"

#include <gtest/gtest.h>

#include <optional>

#include "byte_tokenizer.h"
#include "fm-executor/guided/grammar_constraint.h"
#include "fm-executor/guided/grammar_error.h"
#include "fm-executor/guided/grammar_tokenizer.h"

namespace corlith::test_guided {
namespace {

// Runs each schema through the constraint factories twice, bare and as the arguments of a
// tool-calling tag, and compares the outcome with the expected refusal, if there is one. Refusals
// must match word for word, including the reference they name. This constant is the message for a
// schema that refers to its own root; the cases with named definitions spell out theirs.
const std::string kSelfReference =
    "The schema's \"$ref\" \"#\" leads back to itself before any value is written, "
    "so no output can end; recursive references are supported only through an "
    "optional member";

// A tool-calling tag with one tool whose arguments follow `schema`.
std::string toolTag(const std::string& schema) {
  // The schema is spliced in as JSON, not as a quoted string, so it must be valid JSON itself. The
  // backslashes stay in the raw string and escape the quotes of "begin" for the JSON parser.
  return R"({"type":"structural_tag","format":{"type":"tag","begin":"{\"name\": \"f\", \"arguments\": ",)"
         R"("content":{"type":"json_schema","json_schema":)" +
         schema + R"(},"end":["}"]}})";
}

TEST(GuideSupport, SelfReferencesAndSeveralAllOfSchemasAreRefusedBeforeCompiling) {
  auto grammar = std::make_shared<const GrammarTokenizer>(byteLevelVocab(), VocabType::byteLevel,
                                                          std::vector<int32_t>{kEndToken});
  struct Case {
    std::string schema;
    std::optional<std::string> refusal;  // absent: compiled
  };
  // The compiled cases each leave a way to finish: an optional member can be left out, an array
  // can stay empty or be satisfied by its integer prefix, and an anyOf branch or the type "null"
  // avoids the cycle. The last ones show that "allOf" and "$ref" count only where they act as
  // keywords of a schema in use, not in an unused definition, as a property name or inside a
  // "const" value.
  const std::vector<Case> cases = {
      {R"({"$ref":"#"})", kSelfReference},
      {R"({"anyOf":[{"$ref":"#"}]})", kSelfReference},
      {R"({"allOf":[{"$ref":"#"}]})", kSelfReference},
      {R"({"type":"object","properties":{"next":{"$ref":"#"}},"required":["next"]})",
       kSelfReference},
      {R"({"type":"array","items":{"$ref":"#"},"minItems":1})", kSelfReference},
      {R"({"type":"array","prefixItems":[{"type":"integer"},{"$ref":"#"}]})", kSelfReference},
      {R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"$ref":"#/$defs/a"}},"$ref":"#/$defs/a"})",
       "The schema's \"$ref\" \"#/$defs/a\" leads back to itself before any value is written, so "
       "no output can "
       "end; recursive references are supported only through an optional member"},
      // Behind an optional member the cycle still names nothing that can be written there.
      {R"({"$defs":{"a":{"$ref":"#/$defs/a"}},"type":"object","properties":{"x":{"$ref":"#/$defs/a"}}})",
       "The schema's \"$ref\" \"#/$defs/a\" leads back to itself before any value is written, so "
       "no output can "
       "end; recursive references are supported only through an optional member"},
      {R"({"allOf":[{"type":"integer"},{"type":"string"}]})",
       "The schema combines 2 schemas with \"allOf\"; only an \"allOf\" of one schema is "
       "supported"},
      // Possible, but compiled as any value all the same.
      {R"({"type":"object","properties":{"n":{"allOf":[{"type":"integer","minimum":1},{"maximum":5},{}]}}})",
       "The schema combines 3 schemas with \"allOf\"; only an \"allOf\" of one schema is "
       "supported"},
      {R"({"type":"object","properties":{"id":{"type":"integer"},"sub":{"type":"array","items":{"$ref":"#"}}},"required":["id"]})",
       std::nullopt},
      {R"({"type":"object","properties":{"next":{"$ref":"#"}}})", std::nullopt},
      {R"({"type":"array","items":{"$ref":"#"},"minItems":1,"prefixItems":[{"type":"integer"}]})",
       std::nullopt},
      {R"({"anyOf":[{"$ref":"#"},{"type":"string"}]})", std::nullopt},
      {R"({"type":["object","null"],"properties":{"next":{"$ref":"#"}},"required":["next"]})",
       std::nullopt},
      {R"({"allOf":[{"type":"integer"}]})", std::nullopt},
      {R"({"$defs":{"unused":{"allOf":[{"type":"integer"},{"type":"string"}]}},"type":"string"})",
       std::nullopt},
      {R"({"type":"object","properties":{"allOf":{"type":"array"}},"required":["allOf"]})",
       std::nullopt},
      {R"({"const":{"allOf":[1,2],"$ref":"#"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    // The outcome must be the same in both forms, so "#" inside the tag has to mean the embedded
    // schema and not the tag around it.
    for (bool tag : {false, true}) {
      SCOPED_TRACE(c.schema + (tag ? " in a tool tag" : ""));
      try {
        auto constraint = tag ? GrammarConstraint::fromStructuralTag(grammar, toolTag(c.schema))
                              : GrammarConstraint::fromJSONSchema(grammar, c.schema);
        // Reached only when nothing was thrown, so a case that expects a refusal fails here.
        EXPECT_FALSE(c.refusal) << "compiled";
        EXPECT_TRUE(constraint);
      } catch (const GrammarError& e) {
        // Fatal, since the message comparison below dereferences the optional; it also prints the
        // message of a refusal nobody expected.
        ASSERT_TRUE(c.refusal) << e.message();
        EXPECT_EQ(e.kind(), GrammarError::Kind::invalidJSONSchema);
        EXPECT_EQ(e.message(), *c.refusal);
      }
    }
  }
}

}  // namespace
}  // namespace corlith::test_guided

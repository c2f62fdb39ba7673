// Schema-guided runs over a real model forward: a tiny random Qwen3 whose vocabulary is the
// byte-level test tokenizer. Whatever the random weights prefer, every output must be JSON that
// satisfies its schema. The checker (schema_checker.h) covers the keywords these schemas use;
// the outputs were also checked with the `jsonschema` package
// (scripts/oracle/validate_guided_schemas.py, which reads the file this test writes when
// CORLITH_GUIDED_SCHEMA_OUTPUTS names one).
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fm-executor/guided/completion_reserve.h"
#include "fm-executor/guided/grammar_constraint.h"
#include "fm-executor/guided/grammar_tokenizer.h"
#include "fm-executor/guided/guided_generation_error.h"
#include "fm-executor/guided/guided_generation_loop.h"
#include "fm-executor/guided/token_biases.h"
#include "models/text_model_loading.h"
#include "platform/json/json.h"
#include "runtime/loading/model_context.h"
#include "tests/guided/byte_tokenizer.h"
#include "tests/guided/schema_checker.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_guided::byteLevelVocab;
using test_guided::ByteTokenizer;
using test_guided::kEndToken;
using test_guided::SchemaChecker;

// Generates one output for each of these schemas with a randomly weighted model, parses it and
// checks it against the schema it was generated from. The model context, grammar tokenizer and
// token biases are built once and shared, while the constraint, the reserves and the collected
// text are made anew for each schema. Several roots are scalars or arrays, so parsing and checking
// cannot assume an object. The schema and output pairs are collected along the way and written out
// at the end if the environment names a file.
const char* const kSchemas[] = {
    R"({"type":"object","properties":{"name":{"type":"string"},"age":{"type":"integer","minimum":0,"maximum":120}},"required":["name","age"]})",
    R"({"type":"object","properties":{"point":{"type":"object","properties":{"x":{"type":"integer","minimum":-99,"maximum":99},"y":{"type":"integer","minimum":-99,"maximum":99}},"required":["x","y"]}},"required":["point"]})",
    R"({"type":"array","items":{"type":"integer","minimum":1,"maximum":9},"minItems":2,"maxItems":4})",
    R"({"type":"object","properties":{"color":{"enum":["red","green","blue"]}},"required":["color"]})",
    R"({"type":"object","properties":{"kind":{"const":"event"},"id":{"type":"integer","minimum":0,"maximum":999}},"required":["kind","id"]})",
    R"({"$defs":{"item":{"type":"object","properties":{"sku":{"type":"string"},"qty":{"type":"integer","minimum":1,"maximum":5}},"required":["sku","qty"]}},"type":"object","properties":{"items":{"type":"array","items":{"$ref":"#/$defs/item"},"minItems":1,"maxItems":2}},"required":["items"]})",
    R"({"anyOf":[{"type":"object","properties":{"ok":{"const":true}},"required":["ok"]},{"type":"object","properties":{"error":{"type":"string"}},"required":["error"]}]})",
    R"({"type":"integer","minimum":-5,"maximum":5})",
    R"({"type":"boolean"})",
    R"({"type":"object","properties":{"tags":{"type":"array","items":{"enum":["a","b","c"]},"minItems":3,"maxItems":3}},"required":["tags"]})",
    R"({"type":"object","properties":{"a":{"type":"object","properties":{"b":{"type":"object","properties":{"c":{"type":"integer","minimum":0,"maximum":3}},"required":["c"]}},"required":["b"]}},"required":["a"]})",
    R"({"type":"array","items":{"type":"array","items":{"type":"boolean"},"minItems":1,"maxItems":2},"minItems":2,"maxItems":2})",
    R"({"type":"object","properties":{"level":{"enum":[1,2,3]},"label":{"type":"string","maxLength":8}},"required":["level","label"]})",
    R"({"type":"object","properties":{"value":{"anyOf":[{"type":"integer","minimum":0,"maximum":9},{"type":"null"}]}},"required":["value"]})",
    R"({"$defs":{"leaf":{"type":"string","enum":["x","y"]}},"type":"array","items":{"$ref":"#/$defs/leaf"},"minItems":1,"maxItems":3})",
    R"({"type":"object","properties":{"version":{"const":2},"enabled":{"type":"boolean"}},"required":["version","enabled"],"additionalProperties":false})",
    R"({"type":"object","properties":{"range":{"type":"object","properties":{"low":{"type":"integer","minimum":0,"maximum":10},"high":{"type":"integer","minimum":10,"maximum":20}},"required":["low","high"]},"unit":{"enum":["cm","in"]}},"required":["range","unit"]})",
    R"({"enum":["yes","no",null]})",
    R"({"type":"object","properties":{"matrix":{"type":"array","items":{"type":"array","items":{"type":"integer","minimum":0,"maximum":1},"minItems":2,"maxItems":2},"minItems":2,"maxItems":2}},"required":["matrix"]})",
    R"({"type":"object","properties":{"city":{"type":"string","minLength":1,"maxLength":12},"population":{"type":"integer","minimum":1,"maximum":99999}},"required":["city","population"]})",
};

TEST(GuidedSchemas, RandomQwen3OutputsSatisfyTheirSchemas) {
  auto folder = std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/guided/data/qwen3_bytes";
  auto loaded = loadTextModel(folder);
  auto tokenizer = std::make_shared<ByteTokenizer>();
  auto configuration = ModelConfiguration::directory(folder);
  // Set before the context is built from this configuration, and before the stop tokens are worked
  // out from it.
  configuration.eosTokenIds = {kEndToken};
  ModelContext context(configuration, loaded.model, nullptr, tokenizer);

  // The grammar tokenizer gets the stop tokens that the loop's own helper works out, so both agree
  // on which tokens end an output.
  std::vector<int32_t> stops;
  for (int id : GuidedGenerationLoop::buildStopTokenIDs(*tokenizer, configuration))
    stops.push_back(id);
  auto grammarTokenizer =
      std::make_shared<const GrammarTokenizer>(byteLevelVocab(), VocabType::byteLevel, stops);
  // Both biases depend on the vocabulary alone and not on a schema, so one computation serves all
  // runs.
  auto whitespace = WhitespaceTokenBias::compute(*tokenizer);
  auto closing = ClosingTokenBias::compute(*tokenizer, kEndToken);

  std::string prompt = "Answer in JSON: ";
  std::vector<int> promptIds = tokenizer->encode(prompt, false);
  JSONArray written;
  for (const char* schemaText : kSchemas) {
    SCOPED_TRACE(schemaText);
    auto constraint = GrammarConstraint::fromJSONSchema(grammarTokenizer, schemaText);
    // Counts the tokens of a minimal instance, or gives 32 when none can be built. For
    // {"type":"boolean"} the instance is false, which is 5 tokens at one per byte.
    int estimate = CompletionReserve::estimate(schemaText, *tokenizer, 32);
    GuidedGenerationOptions options;
    // At one byte per token this leaves little room for strings without a maxLength, which random
    // weights have no reason to end; the reserves and biases below are there to get such values
    // closed in time.
    options.maxTokens = 160;
    options.vocabSize = constraint->vocabSize();
    // Both reserves grow with the schema, and this one stays the larger: an estimate of 5 gives 26
    // here and 13 for the hard reserve.
    options.completionReserve = 2 * estimate + 16;
    options.hardReserve = estimate + 8;
    options.closingBias = closing;
    options.whitespaceBias = whitespace.bias;
    options.whitespaceTokenIDs = whitespace.tokenIDs;

    std::string text;
    // The chunks are joined first, since a single chunk need not be valid JSON.
    auto emit = [&](const std::string& chunk) {
      text += chunk;
      return true;
    };
    LMInput input(mx::array(promptIds.data(), {static_cast<int>(promptIds.size())}, mx::int32));
    // Not fatal, so that after an exception the text produced so far is still parsed and shown.
    EXPECT_NO_THROW(GuidedGenerationLoop::run(input, context, *constraint, options, emit));
    JSONValue value;
    JSONReadOptions fragments;
    // Needed for the schemas whose root is a scalar, where the whole output may be just true or
    // -5.
    fragments.allowFragments = true;
    // Fatal, because there is no value to check without a parse. It ends the whole test, so the
    // remaining schemas do not run and no file is written.
    ASSERT_NO_THROW(value = parseJSON(text, fragments)) << text;
    // Kept in a variable because the checker refers into it and the written record uses it again.
    auto schema = parseJSON(schemaText);
    EXPECT_EQ(SchemaChecker(schema.asObject()).check(value), "") << text;
    // The output is stored as the raw text, so that an outside check sees what was generated and
    // not a rewritten form of it.
    written.push_back(JSONObject{{"schema", schema}, {"output", text}});
  }
  if (const char* path = std::getenv("CORLITH_GUIDED_SCHEMA_OUTPUTS"))
    std::ofstream(path) << writeJSON(JSONValue(written)) << "\n";
}

}  // namespace
}  // namespace corlith

// Schema-guided runs over a real model forward: a tiny random Qwen3 whose vocabulary is the
// byte-level test tokenizer. Whatever the random weights prefer, every output must be JSON that
// satisfies its schema. The checker below covers the keywords these schemas use; the outputs
// were also checked with the `jsonschema` package (scripts/oracle/validate_guided_schemas.py,
// which reads the file this test writes when CORLITH_GUIDED_SCHEMA_OUTPUTS names one).
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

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

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_guided::ByteTokenizer;
using test_guided::byteLevelVocab;
using test_guided::kEndToken;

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

// The keywords the schemas above use; anything else fails loudly rather than passing.
class SchemaChecker {
 public:
  explicit SchemaChecker(const JSONObject& root) : root_(root) {}

  std::string check(const JSONValue& value) const { return check(value, root_, "$"); }

 private:
  const JSONObject& root_;

  static bool equal(const JSONValue& a, const JSONValue& b) {
    if (a.isNumber() && b.isNumber()) return a.asDouble() == b.asDouble();
    return a == b;
  }

  static bool hasType(const JSONValue& v, const std::string& type) {
    if (type == "object") return v.isObject();
    if (type == "array") return v.isArray();
    if (type == "string") return v.isString();
    if (type == "boolean") return v.isBool();
    if (type == "null") return v.isNull();
    if (type == "number") return v.isNumber();
    if (type == "integer") return v.isInt() || (v.isDouble() && v.isWholeNumber());
    return false;
  }

  static size_t codePoints(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  }

  std::string check(const JSONValue& v, const JSONObject& s, const std::string& at) const {
    for (const auto& [key, rule] : s) {
      std::string problem;
      if (key == "$ref") {
        const std::string prefix = "#/$defs/";
        const std::string& ref = rule.asString();
        const JSONValue* def = root_.find("$defs")->asObject().find(ref.substr(prefix.size()));
        problem = check(v, def->asObject(), at);
      } else if (key == "$defs") {
        continue;
      } else if (key == "type") {
        if (!hasType(v, rule.asString())) problem = at + " is not " + rule.asString();
      } else if (key == "enum") {
        bool found = false;
        for (const auto& option : rule.asArray()) found = found || equal(v, option);
        if (!found) problem = at + " is not in the enum";
      } else if (key == "const") {
        if (!equal(v, rule)) problem = at + " is not the constant";
      } else if (key == "minimum" || key == "maximum") {
        if (v.isNumber() && (key == "minimum" ? v.asDouble() < rule.asDouble() : v.asDouble() > rule.asDouble()))
          problem = at + " breaks " + key;
      } else if (key == "minLength" || key == "maxLength") {
        if (v.isString()) {
          auto n = static_cast<int64_t>(codePoints(v.asString()));
          if (key == "minLength" ? n < rule.asInt() : n > rule.asInt()) problem = at + " breaks " + key;
        }
      } else if (key == "minItems" || key == "maxItems") {
        if (v.isArray()) {
          auto n = static_cast<int64_t>(v.asArray().size());
          if (key == "minItems" ? n < rule.asInt() : n > rule.asInt()) problem = at + " breaks " + key;
        }
      } else if (key == "items") {
        if (v.isArray())
          for (size_t i = 0; i < v.asArray().size() && problem.empty(); ++i)
            problem = check(v.asArray()[i], rule.asObject(), at + "[" + std::to_string(i) + "]");
      } else if (key == "properties") {
        if (v.isObject())
          for (const auto& [name, sub] : rule.asObject())
            if (const JSONValue* field = v.asObject().find(name); field && problem.empty())
              problem = check(*field, sub.asObject(), at + "." + name);
      } else if (key == "required") {
        if (v.isObject())
          for (const auto& name : rule.asArray())
            if (!v.asObject().contains(name.asString())) problem = at + " lacks " + name.asString();
      } else if (key == "additionalProperties") {
        if (v.isObject() && rule.isBool() && !rule.asBool()) {
          const JSONValue* props = s.find("properties");
          for (const auto& [name, field] : v.asObject())
            if (!props || !props->asObject().contains(name)) problem = at + " has extra " + name;
        }
      } else if (key == "anyOf") {
        bool any = false;
        for (const auto& option : rule.asArray()) any = any || check(v, option.asObject(), at).empty();
        if (!any) problem = at + " matches no anyOf branch";
      } else {
        problem = "the checker does not know " + key;
      }
      if (!problem.empty()) return problem;
    }
    return {};
  }
};

TEST(GuidedSchemas, RandomQwen3OutputsSatisfyTheirSchemas) {
  auto folder = std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/guided/data/qwen3_bytes";
  auto loaded = loadTextModel(folder);
  auto tokenizer = std::make_shared<ByteTokenizer>();
  auto configuration = ModelConfiguration::directory(folder);
  configuration.eosTokenIds = {kEndToken};
  ModelContext context(configuration, loaded.model, nullptr, tokenizer);

  std::vector<int32_t> stops;
  for (int id : GuidedGenerationLoop::buildStopTokenIDs(*tokenizer, configuration)) stops.push_back(id);
  auto grammarTokenizer = std::make_shared<const GrammarTokenizer>(byteLevelVocab(), VocabType::byteLevel, stops);
  auto whitespace = WhitespaceTokenBias::compute(*tokenizer);
  auto closing = ClosingTokenBias::compute(*tokenizer, kEndToken);

  std::string prompt = "Answer in JSON: ";
  std::vector<int> promptIds = tokenizer->encode(prompt, false);
  JSONArray written;
  for (const char* schemaText : kSchemas) {
    SCOPED_TRACE(schemaText);
    auto constraint = GrammarConstraint::fromJSONSchema(grammarTokenizer, schemaText);
    int estimate = CompletionReserve::estimate(schemaText, *tokenizer, 32);
    GuidedGenerationOptions options;
    options.maxTokens = 160;
    options.vocabSize = constraint->vocabSize();
    options.completionReserve = 2 * estimate + 16;
    options.hardReserve = estimate + 8;
    options.closingBias = closing;
    options.whitespaceBias = whitespace.bias;
    options.whitespaceTokenIDs = whitespace.tokenIDs;

    std::string text;
    auto emit = [&](const std::string& chunk) {
      text += chunk;
      return true;
    };
    LMInput input(mx::array(promptIds.data(), {static_cast<int>(promptIds.size())}, mx::int32));
    EXPECT_NO_THROW(GuidedGenerationLoop::run(input, context, *constraint, options, emit));
    JSONValue value;
    JSONReadOptions fragments;
    fragments.allowFragments = true;
    ASSERT_NO_THROW(value = parseJSON(text, fragments)) << text;
    auto schema = parseJSON(schemaText);
    EXPECT_EQ(SchemaChecker(schema.asObject()).check(value), "") << text;
    written.push_back(JSONObject{{"schema", schema}, {"output", text}});
  }
  if (const char* path = std::getenv("CORLITH_GUIDED_SCHEMA_OUTPUTS"))
    std::ofstream(path) << writeJSON(JSONValue(written)) << "\n";
}

}  // namespace
}  // namespace corlith

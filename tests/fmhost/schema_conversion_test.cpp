// Schema conversion: the envelope of tool calls with its merged definitions, the structural tag
// byte for byte, and the errors.
#include <gtest/gtest.h>

#include <cmath>

#include "fm-executor/schema_converter.h"
#include "platform/fm/custom_model/transcript_builder.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace corlith {
namespace {

using B = fm::custom::TranscriptBuilder;
using ToolDefinition = SchemaConverter::ToolDefinition;

// Holds the cases that reference rewriting must tell apart: a reference into "$defs" from the
// properties, another from inside a definition, and one into "definitions", which is a different
// root.
JSONValue itemTool() {
  return parseJSON(R"({"type":"object","properties":{"item":{"$ref":"#/$defs/Item"},
    "other":{"$ref":"#/definitions/Thing"}},"$defs":{"Item":{"type":"object",
    "properties":{"child":{"$ref":"#/$defs/Child"}}},"Child":{"type":"string"}}})");
}

TEST(SchemaConversion, TwoToolsDefiningItemGetPrefixedDefinitionsAndRewrittenReferences) {
  // Both tools carry the same schema, so their definition names collide unless the envelope keeps
  // them apart by tool name.
  std::vector<ToolDefinition> tools = {B::tool("A", "first", itemTool()),
                                       B::tool("B", "second", itemTool())};
  JSONValue envelope = parseJSON(SchemaConverter::encodeToolCallingEnvelopeJSON(tools));
  std::vector<std::string> defs;
  for (const auto& [name, body] : envelope["$defs"].asObject()) defs.push_back(name);
  // The order matters as well: tools in the order given, and within a tool the definitions as its
  // schema lists them, with Item before Child.
  EXPECT_EQ(defs, (std::vector<std::string>{"A__Item", "A__Child", "B__Item", "B__Child"}));
  // A definition that refers to another must follow the renaming too, or B__Item would point at a
  // "Child" that no longer exists under that name.
  EXPECT_EQ(envelope["$defs"]["B__Item"]["properties"]["child"]["$ref"],
            JSONValue("#/$defs/B__Child"));

  const JSONValue& branches = envelope["oneOf"];
  // Stops the test here if a branch is missing, since the loop indexes both.
  ASSERT_EQ(branches.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    std::string name = i == 0 ? "A" : "B";
    const JSONValue& branch = branches[i];
    EXPECT_EQ(branch["type"], JSONValue("object"));
    EXPECT_EQ(branch["required"], JSONValue::array({"name", "arguments"}));
    EXPECT_EQ(branch["additionalProperties"], JSONValue(false));
    EXPECT_EQ(branch["properties"]["name"], JSONValue::object({{"const", name}}));
    const JSONValue& arguments = branch["properties"]["arguments"];
    // For tool A the original "#/$defs/Item" becomes "#/$defs/A__Item". The "definitions"
    // reference on the next line keeps its text, because just the "$defs" entries were moved and
    // renamed.
    EXPECT_EQ(arguments["properties"]["item"]["$ref"], JSONValue("#/$defs/" + name + "__Item"));
    EXPECT_EQ(arguments["properties"]["other"]["$ref"], JSONValue("#/definitions/Thing"));
    // The definitions now sit at the top of the envelope, so no copy may stay behind in the
    // arguments schema.
    EXPECT_EQ(arguments.find("$defs"), nullptr);
  }
}

TEST(SchemaConversion, OneToolWithoutDefinitionsHasNoDefsMember) {
  JSONValue params = parseJSON(R"({"type":"object","properties":{"q":{"type":"string"}}})");
  JSONValue envelope =
      parseJSON(SchemaConverter::encodeToolCallingEnvelopeJSON({B::tool("search", "", params)}));
  // A single tool still gets the "oneOf" wrapper, so the envelope has the same shape for one tool
  // as for several.
  EXPECT_EQ(envelope["oneOf"].size(), 1u);
  EXPECT_EQ(envelope.find("$defs"), nullptr);
}

TEST(SchemaConversion, TheStructuralTagOfOneTool) {
  // Installed before the encoding, because the log line checked at the end is written during it.
  log::CapturingSink sink;
  JSONValue params = parseJSON(
      R"({"type":"object","properties":{"url":{"type":"string","$ref":"#/$defs/U"}},"$defs":{"U":{"type":"string"}}})");
  // The name contains a slash and quotes, to show how it is escaped at both levels of JSON.
  std::string tag =
      SchemaConverter::encodeToolCallingGrammar({B::tool("a/\"b\"", "fetch", params)});
  // Unlike in the envelope, the definitions stay inside the tool's own schema and keep their
  // names, so the reference needs no prefix, just escaped slashes.
  const std::string schema =
      R"({"type":"object","properties":{"url":{"type":"string","$ref":"#\/$defs\/U"}},"$defs":{"U":{"type":"string"}}})";
  // "begin" is JSON text inside a JSON string, so the name is escaped twice. Its slash becomes \/
  // in the inner text and \\\/ in the outer, and a quote goes from \" to \\\". The "end" brace
  // closes the call object that "begin" opens.
  const std::string node =
      R"({"type":"tag","begin":"{\"name\": \"a\\\/\\\"b\\\"\", \"arguments\": ","content":{"type":"json_schema","json_schema":)" +
      schema + R"(},"end":["}"]})";
  const std::string bare = R"({"type":"or","elements":[)" + node + "]}";
  // The same alternatives appear twice, once wrapped in the tool_call markers with their newlines
  // and once bare, so a call is accepted in either form.
  const std::string expected =
      R"({"type":"structural_tag","format":{"type":"or","elements":[{"type":"tag","begin":"<tool_call>\n","content":)" +
      bare + R"(,"end":["\n<\/tool_call>"]},)" + bare + "]}}";
  EXPECT_EQ(tag, expected);

  std::vector<std::string> debug;
  // Other categories may log to the same sink, so the messages are filtered before the exact
  // comparison. The size in the message is that of the finished tag in bytes.
  for (const auto& r : sink.records()) {
    if (r.category == "SchemaConverter") debug.push_back(r.message);
  }
  EXPECT_EQ(debug, std::vector<std::string>{"Tool-calling structural-tag JSON (" +
                                            std::to_string(tag.size()) + " bytes, 1 tools)"});
}

TEST(SchemaConversion, ARequestSchemaIsWrittenWithEscapedSlashes) {
  log::CapturingSink sink;
  fm::custom::GenerationSchema schema(parseJSON(R"({"type":"string","pattern":"a/b"})"));
  std::string text = SchemaConverter::encodeToJSON(schema);
  EXPECT_EQ(text, R"({"type":"string","pattern":"a\/b"})");
  // Calling back() on an empty vector is undefined, so the test must stop here if nothing was
  // logged.
  ASSERT_FALSE(sink.records().empty());
  EXPECT_EQ(sink.records().back().message,
            "Schema JSON (" + std::to_string(text.size()) + " bytes)");
}

TEST(SchemaConversion, AnEmptyToolListIsRefused) {
  // Both encoders have the same signature, which lets one loop call them through a function
  // pointer. The empty braces passed to them are an empty tool list.
  for (auto encode : {&SchemaConverter::encodeToolCallingEnvelopeJSON,
                      &SchemaConverter::encodeToolCallingGrammar}) {
    try {
      encode({});
      FAIL() << "encoded an empty tool list";
    } catch (const SchemaConverter::SchemaConversionError& e) {
      EXPECT_EQ(e.caseName(), "noTools");
    }
  }
}

TEST(SchemaConversion, ASchemaJSONCannotHoldIsTheEncodersError) {
  // JSON has no way to write NaN, so the failure comes up while the schema is being written. It
  // must reach the caller as JSONError and not be turned into a conversion error, for a lone
  // schema and for one inside a tool alike.
  fm::custom::GenerationSchema schema(JSONValue::object({{"maximum", std::nan("")}}));
  EXPECT_THROW(SchemaConverter::encodeToJSON(schema), JSONError);
  EXPECT_THROW(SchemaConverter::encodeToolCallingGrammar({{"t", "", schema}}), JSONError);
}

}  // namespace
}  // namespace corlith

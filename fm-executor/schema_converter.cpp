/*
 * Builds the JSON texts that constrain what a model may generate: a response schema, an envelope
 * schema over several tools, or a structural tag for a tool call. The envelope merges the tools'
 * schemas into one document, so their definitions get names prefixed by the tool and move to a
 * shared map at the root. The structural tag instead keeps each tool's schema whole in its own
 * node. Texts are checked as UTF-8 before they are returned.
 */
#include "fm-executor/schema_converter.h"

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/unicode/unicode.h"

namespace corlith {

namespace {

const log::Logger& logger() {
  // Allocated once and never freed, so it can still be used while other statics are destroyed at
  // exit.
  static const log::Logger* instance = new log::Logger("mlx", "SchemaConverter");
  return *instance;
}

// The writer's form: compact, "/" escaped.
std::string write(const JSONValue& value) {
  JSONWriteOptions options;
  options.escapeSlash = true;
  std::string text = writeJSON(value, options);
  if (!unicode::isValidUtf8(text)) throw SchemaConverter::SchemaConversionError::encodingFailed();
  return text;
}

JSONValue parameterSchema(const SchemaConverter::ToolDefinition& tool) {
  return parseJSON(tool.parameters.encodedJSON());
}

const std::string kDefsPrefix = "#/$defs/";

}  // namespace

SchemaConverter::SchemaConversionError SchemaConverter::SchemaConversionError::encodingFailed() {
  return SchemaConversionError("SchemaConverter.SchemaConversionError", "encodingFailed", {},
                               "The schema's JSON is not valid UTF-8 text.");
}

SchemaConverter::SchemaConversionError SchemaConverter::SchemaConversionError::noTools() {
  return SchemaConversionError("SchemaConverter.SchemaConversionError", "noTools", {},
                               "A tool-calling schema needs at least one tool.");
}

std::string SchemaConverter::encodeToJSON(const fm::custom::GenerationSchema& schema) {
  std::string text = schema.encodedJSON();
  if (!unicode::isValidUtf8(text)) throw SchemaConversionError::encodingFailed();
  logger().debug("Schema JSON (" + std::to_string(text.size()) + " bytes)");
  return text;
}

// Walks the value recursively and returns a changed copy. Only a string under "$ref" that starts
// with the prefix is changed; a "$ref" to "#", for instance, is copied as it is.
JSONValue SchemaConverter::rewriteDefsRefs(const JSONValue& value, const std::string& toolName) {
  if (value.isObject()) {
    JSONObject out;
    for (const auto& [key, member] : value.asObject()) {
      if (key == "$ref" && member.isString() && member.asString().starts_with(kDefsPrefix)) {
        // For tool "search", "#/$defs/Item" becomes "#/$defs/search__Item", the key under which
        // toolCallingEnvelopeObject stores the moved definition. Both places must build the name
        // alike, or the references would point at nothing.
        out.set(key, kDefsPrefix + toolName + "__" + member.asString().substr(kDefsPrefix.size()));
      } else {
        out.set(key, rewriteDefsRefs(member, toolName));
      }
    }
    return out;
  }
  if (value.isArray()) {
    JSONArray out;
    for (const auto& element : value.asArray()) out.push_back(rewriteDefsRefs(element, toolName));
    return out;
  }
  return value;
}

JSONValue SchemaConverter::toolCallingEnvelopeObject(const std::vector<ToolDefinition>& tools) {
  if (tools.empty()) throw SchemaConversionError::noTools();
  JSONObject definitions;
  JSONArray branches;
  for (const auto& tool : tools) {
    // Rewriting runs before the definitions are lifted out, so references between definitions are
    // renamed too.
    JSONValue arguments = rewriteDefsRefs(parameterSchema(tool), tool.name);
    if (arguments.isObject()) {
      JSONObject& object = arguments.mutableObject();
      if (const JSONValue* defs = object.find("$defs")) {
        if (defs->isObject()) {
          for (const auto& [name, body] : defs->asObject())
            definitions.set(tool.name + "__" + name, body);
        }
        // Erased only after the loop, since `defs` points into this object.
        object.erase("$defs");
      }
    }
    // The fixed name and the arguments schema share a branch, so arguments are held to the schema
    // of the tool that is named.
    branches.push_back(JSONValue::object({
        {"type", "object"},
        {"required", JSONValue::array({"name", "arguments"})},
        {"additionalProperties", false},
        {"properties", JSONValue::object({{"name", JSONValue::object({{"const", tool.name}})},
                                          {"arguments", std::move(arguments)}})},
    }));
  }
  JSONObject envelope;
  envelope.set("oneOf", JSONValue(std::move(branches)));
  if (!definitions.empty()) envelope.set("$defs", JSONValue(std::move(definitions)));
  return envelope;
}

std::string SchemaConverter::encodeToolCallingEnvelopeJSON(
    const std::vector<ToolDefinition>& tools) {
  std::string text = write(toolCallingEnvelopeObject(tools));
  logger().debug("Tool-calling envelope JSON (" + std::to_string(text.size()) + " bytes, " +
                 std::to_string(tools.size()) + " tools)");
  return text;
}

std::string SchemaConverter::encodeToolCallingGrammar(const std::vector<ToolDefinition>& tools) {
  if (tools.empty()) throw SchemaConversionError::noTools();
  JSONArray nodes;
  for (const auto& tool : tools) {
    JSONWriteOptions fragment;
    fragment.escapeSlash = true;
    // Written as a JSON string, so quotes and backslashes in a name are escaped. The name get_time
    // gives the opening text {"name": "get_time", "arguments": and the tag's end supplies the
    // closing brace.
    std::string name = writeJSON(JSONValue(tool.name), fragment);
    if (!unicode::isValidUtf8(name)) name = "\"" + tool.name + "\"";
    // The parameter schema goes in without renamed references, because it stays a document of its
    // own with its "$defs" inside.
    nodes.push_back(JSONValue::object({
        {"type", "tag"},
        {"begin", "{\"name\": " + name + ", \"arguments\": "},
        {"content",
         JSONValue::object({{"type", "json_schema"}, {"json_schema", parameterSchema(tool)}})},
        {"end", JSONValue::array({"}"})},
    }));
  }
  // Any one tool's tag. The format below offers it twice, inside the markers and alone.
  JSONValue bare = JSONValue::object({{"type", "or"}, {"elements", JSONValue(nodes)}});
  JSONValue wrapped = JSONValue::object({
      {"type", "tag"},
      {"begin", "<tool_call>\n"},
      {"content", bare},
      {"end", JSONValue::array({"\n</tool_call>"})},
  });
  JSONValue document = JSONValue::object({
      {"type", "structural_tag"},
      {"format",
       JSONValue::object({{"type", "or"}, {"elements", JSONValue::array({wrapped, bare})}})},
  });
  std::string text = write(document);
  logger().debug("Tool-calling structural-tag JSON (" + std::to_string(text.size()) + " bytes, " +
                 std::to_string(tools.size()) + " tools)");
  return text;
}

}  // namespace corlith

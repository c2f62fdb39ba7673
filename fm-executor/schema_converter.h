// The texts the grammar engine compiles: the JSON Schema of a request's schema, and for a forced
// tool call the structural tag of the tools and the envelope schema of any one call. Written as
// compact JSON with "/" as "\/".
#pragma once

#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/fm/custom_model/generation_schema.h"
#include "platform/fm/custom_model/transcript.h"
#include "platform/json/json_value.h"

namespace corlith {

struct SchemaConverter {
  using ToolDefinition = fm::custom::Transcript::ToolDefinition;

  class SchemaConversionError : public Error {
   public:
    static SchemaConversionError encodingFailed();
    static SchemaConversionError noTools();

   private:
    using Error::Error;
  };

  static std::string encodeToJSON(const fm::custom::GenerationSchema& schema);
  // {"oneOf": [one branch per tool], "$defs": {"<tool>__<name>": ...}}; throws noTools.
  static std::string encodeToolCallingEnvelopeJSON(const std::vector<ToolDefinition>& tools);
  static JSONValue toolCallingEnvelopeObject(const std::vector<ToolDefinition>& tools);
  // The structural tag that admits exactly one call of one tool, with or without the
  // "<tool_call>" markers; throws noTools.
  static std::string encodeToolCallingGrammar(const std::vector<ToolDefinition>& tools);
  // "#/$defs/X" becomes "#/$defs/<toolName>__X", everywhere in the value.
  static JSONValue rewriteDefsRefs(const JSONValue& value, const std::string& toolName);
};

}  // namespace corlith

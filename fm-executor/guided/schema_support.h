// Schemas the grammar engine would compile into a grammar that says something else. xgrammar
// 0.1.30 turns an "allOf" of two or more schemas into "any JSON value" (so an impossible one,
// integer and string at once, guided nothing), and compiles a schema whose "$ref" references
// lead back to themselves before any value is written into a grammar no output can finish (an
// empty answer). Both are refused before compiling, as GrammarError::invalidJSONSchema, which
// the executor answers as an unsupported generation guide.
#pragma once

#include <string>

namespace corlith {

// Throws GrammarError::invalidJSONSchema for a JSON Schema text, or for any "json_schema" of a
// structural tag, that the engine cannot honour. Text that is not JSON is left to the engine.
void checkSchemaIsSupported(const std::string& jsonSchema);
void checkStructuralTagSchemasAreSupported(const std::string& structuralTag);

}  // namespace corlith

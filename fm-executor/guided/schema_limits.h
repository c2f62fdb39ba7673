// Bounds on the grammars guided decoding compiles. The grammar engine's cost grows with the
// schema's size (an enum of 100,000 strings compiled for two minutes in more than a gigabyte),
// so a schema, or a tool-calling tag with its parameter schemas, is measured before it is
// compiled and refused when it is beyond what the engine compiles in a few seconds.
#pragma once

#include <cstddef>
#include <string>

namespace corlith {

// Measured with a 49,152-token vocabulary: an enum of 60 KB compiles in about 1.3 s and its cost
// grows faster than its size (250 KB: minutes); 300 optional properties of one object take 1 s,
// 600 take 3 s, 2,000 more than 25 s. Repetition counts ("maxLength" 10^6, "maxItems" 10^6,
// "minItems" 10^8) stay within 3 s and need no bound.
struct GrammarSourceLimits {
  size_t maxBytes = 64 * 1024;                  // of the JSON text
  size_t maxDepth = 64;                         // arrays and objects inside one another
  size_t maxEnumValues = 4096;                  // the members of every "enum" together
  size_t maxOptionalPropertiesPerObject = 256;  // "properties" not "required", in one object
  size_t maxOptionalProperties = 1024;          // the same over the whole text

  // Throws GrammarError::invalidJSONSchema naming the bound that was passed, e.g. "The schema
  // nests 250 levels deep; at most 64 are supported". Text that is not JSON is left to the
  // engine, which has its own words for it.
  void check(const std::string& jsonText) const;
};

}  // namespace corlith

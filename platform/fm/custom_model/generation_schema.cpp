/*
 * Writes the held schema as JSON text with slashes escaped: "#/$defs/A" becomes "#\/$defs\/A".
 */
#include "platform/fm/custom_model/generation_schema.h"

#include "platform/json/json.h"

namespace corlith::fm::custom {

std::string GenerationSchema::encodedJSON() const {
  JSONWriteOptions options;
  options.escapeSlash = true;
  return writeJSON(jsonSchema_, options);
}

}  // namespace corlith::fm::custom

/*
 * Converts generated content between JSON text and the value it wraps.
 */
#include "platform/fm/generated_content.h"

#include "platform/json/json.h"

namespace corlith::fm {

GeneratedContent GeneratedContent::fromJSON(std::string_view json) {
  JSONReadOptions options;
  // Lets a bare string or number be read too.
  options.allowFragments = true;
  return GeneratedContent(parseJSON(json, options));
}

std::string GeneratedContent::jsonString() const { return writeJSON(value_); }

}  // namespace corlith::fm

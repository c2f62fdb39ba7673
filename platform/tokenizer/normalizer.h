// Normalizers of tokenizer files: text-to-text steps run before pre-tokenization.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/json/json_value.h"

namespace corlith::tok {

using Normalizer = std::function<std::string(std::string_view)>;

// Builds the normalizer that a tokenizer file's "normalizer" value describes; null gives none
// (an empty function). Throws TokenizerFileError for unknown kinds.
Normalizer makeNormalizer(const JSONValue& spec);

// A "pattern" object ({"String": ...} or {"Regex": ...}) as a regular expression source.
std::string patternSource(const JSONValue& pattern);

}  // namespace corlith::tok

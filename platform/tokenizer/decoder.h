// Decoders of tokenizer files: turn token strings back into text pieces.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/json/json_value.h"

namespace corlith::tok {

using Decoder = std::function<std::vector<std::string>(std::vector<std::string> tokens)>;

// Builds the decoder a tokenizer file's "decoder" value describes; null gives an empty
// function. Throws TokenizerFileError for unknown kinds.
Decoder makeDecoder(const JSONValue& spec);

}  // namespace corlith::tok

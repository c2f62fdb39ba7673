// Pre-tokenizers of tokenizer files: split normalized text into the pieces the model
// tokenizes one at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/json/json_value.h"

namespace corlith::tok {

// `firstSection` is set for the text before the first added token of the input.
using PreTokenizer =
    std::function<std::vector<std::string>(std::vector<std::string> pieces, bool firstSection)>;

// Builds the pre-tokenizer a tokenizer file's "pre_tokenizer" value describes; null gives an
// empty function. Throws TokenizerFileError for unknown kinds.
PreTokenizer makePreTokenizer(const JSONValue& spec);

}  // namespace corlith::tok

// Post-processors of tokenizer files: add the special tokens around an encoded text.
#pragma once

#include <functional>
#include <vector>

#include "platform/json/json_value.h"

namespace corlith::tok {

using PostProcessor = std::function<std::vector<int>(std::vector<int> ids)>;

// Builds the post-processor a tokenizer file's "post_processor" value describes, for single
// sequences; null (or one that adds nothing) gives an empty function.
PostProcessor makePostProcessor(const JSONValue& spec);

}  // namespace corlith::tok

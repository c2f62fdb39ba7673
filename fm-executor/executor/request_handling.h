// The executor's answer to one framework request: intake (messages, the vision check, the
// tools the mode allows, the container from the model cache, schema and sampling), the metadata
// event, then with the model to itself the prompt, the resolved configuration, the check for
// models that always reason and one generation mode; errors of that part are mapped last.
#pragma once

#include "fm-executor/mlx_language_model.h"

namespace corlith {

extern const char* const kImageWithoutVision;

}  // namespace corlith

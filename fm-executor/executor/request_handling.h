// The executor's answer to one framework request: intake (messages, the vision check, the
// tools the mode allows, the container from the model cache, schema and sampling), the metadata
// event, then inside the container the prompt, the resolved configuration, the check for models
// that always reason and one generation mode; errors leaving the container are mapped last.
#pragma once

#include "fm-executor/mlx_language_model.h"

namespace corlith {

extern const char* const kImageWithoutVision;

}  // namespace corlith

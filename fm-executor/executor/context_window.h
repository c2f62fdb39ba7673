// The longest prompt a model takes: the positions its config.json states. A prompt that fills
// them is refused before any prefill, as the framework refuses a conversation beyond its
// context, instead of prefilling for minutes into memory that grows with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/loading/lm_input.h"
#include "runtime/loading/model_configuration.h"

namespace corlith {

// "max_position_embeddings" of config.json bytes, at the top or in "text_config"; absent when
// neither states a positive integer or the bytes do not decode (JSON5 accepted).
std::optional<int64_t> statedContextWindow(const std::optional<std::string>& configData);

// Throws the framework's LanguageModelError contextSizeExceeded when the prompt's tokens leave
// no position of `window` to generate into; no window, no bound.
void requirePromptFitsContext(const LMInput& input, std::optional<int64_t> window);

}  // namespace corlith

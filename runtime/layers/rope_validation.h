// The check families run on their rope-scaling settings right after decoding, so that settings
// the rotary layers cannot use are refused with a message naming the field.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "runtime/layers/rope.h"

namespace corlith {

// "yarn", "deepseek_yarn", "telechat3-yarn".
const std::set<std::string>& yarnTypes();
// "default", "linear", "dynamic", "proportional", "llama3", "longrope", "mrope" and the yarn types.
const std::set<std::string>& supportedRoPETypes();

// Throws ModelFactoryError::invalidConfiguration("<context>: <reason>") on the first problem;
// no settings is valid. `supportedTypes` absent means supportedRoPETypes().
void validateRoPEConfiguration(
    const std::optional<RoPEScalingConfig>& config, const std::string& context,
    const std::optional<std::set<std::string>>& supportedTypes = std::nullopt);

}  // namespace corlith

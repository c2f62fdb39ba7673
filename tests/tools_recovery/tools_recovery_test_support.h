// Helpers the argument-normalization and schema-validator tests share.
#pragma once

#include <string>

#include "platform/json/json.h"

namespace corlith::testing {

// A JSON text of any kind, scalars included.
inline JSONValue json(const std::string& text) { return parseJSON(text, {.allowFragments = true}); }

}  // namespace corlith::testing

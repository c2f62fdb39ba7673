// Image labels that a tokenizer would read as special tokens.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/loading/tokenizer.h"

namespace corlith {

// The names of the special tokens that "[" + label + "]" encodes to, or absent when it holds
// none. The list can be empty when only a combination of ids decodes differently.
std::optional<std::vector<std::string>> specialTokenNames(const Tokenizer& tokenizer,
                                                          const std::string& label);

}  // namespace corlith

// Quantization of a module tree: every quantizable layer (Linear, Embedding, and any module
// whose toQuantized hook answers) that the filter gives settings for is replaced in its slot by
// its quantized form.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/nn/module.h"
#include "runtime/nn/quantization_mode.h"

namespace corlith::nn {

// Settings for the layer at a dotted path, or none to keep it as it is.
using QuantizationFilter =
    std::function<std::optional<QuantizationSpec>(const std::string& path, const Module& layer)>;

// Returns the paths replaced, in tree order. A layer MLX can't quantize with its settings
// throws ModuleError::quantizationFailed naming its path; nothing is replaced then.
std::vector<std::string> quantize(Module& root, const QuantizationFilter& filter);

// One setting for every quantizable layer whose input width divides into groups.
std::vector<std::string> quantize(Module& root, const QuantizationSpec& node);

}  // namespace corlith::nn

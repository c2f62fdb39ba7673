// File access shared by the adapter folders, the PEFT import and the fine-tuning data.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/nn/module.h"

namespace corlith {

// The whole file as bytes; a file that can't be read throws std::runtime_error naming it.
std::string readWholeFile(const std::filesystem::path& file);

// Every tensor of a safetensors file, read on the CPU stream and evaluated. The file is
// checked before MLX reads it (WeightLoadingError for a malformed or unreadable file).
nn::WeightMap loadSafetensorsOnCPU(const std::filesystem::path& file);

// The path as a file URL writes it: bytes outside the unreserved and path characters
// percent-escaped ("/my data" → "/my%20data").
std::string percentEncodedPath(const std::filesystem::path& path);

}  // namespace corlith

// Which safetensors files of a model folder hold the weights.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corlith {

enum class WeightFileSelection {
  // The index file's shards when the index is complete, else the conventionally named files.
  automatic,
  // Every safetensors file at the top of the folder.
  allFilesPresent,
};

// The weight files in reading order, then each existing additional file (relative to the
// folder) not already listed. Throws WeightLoadingError::invalidIndex or unreadableFile for an
// index that can't be read or decoded.
std::vector<std::filesystem::path> safetensorWeightURLs(
    const std::filesystem::path& directory,
    WeightFileSelection selection = WeightFileSelection::automatic,
    const std::vector<std::string>& additionalFiles = {});

}  // namespace corlith

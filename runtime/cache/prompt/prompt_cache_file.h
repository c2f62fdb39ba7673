// Saving a model's layer caches (with the caller's text metadata and, optionally, the model's
// extra state) to one safetensors file, and reading it back. A saved file is outside input:
// reading checks every key, index and count before it builds anything.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/loading/lm_output.h"

namespace corlith {

class KVCache;

struct PromptCacheSnapshot {
  std::vector<std::shared_ptr<KVCache>> cache;
  std::map<std::string, std::string> metadata;
  std::optional<LMOutput::State> state;
};

// Written to a temporary file in the same folder and renamed over `path`, so an interrupted
// save never leaves a truncated file. The path must end in ".safetensors".
void savePromptCache(const std::string& path, const std::vector<std::shared_ptr<KVCache>>& cache,
                     const std::map<std::string, std::string>& metadata = {},
                     const std::optional<LMOutput::State>& state = std::nullopt);

PromptCacheSnapshot loadPromptCacheSnapshot(const std::string& path);
// Refuses a file that carries a model state.
std::pair<std::vector<std::shared_ptr<KVCache>>, std::map<std::string, std::string>>
loadPromptCache(const std::string& path);

}  // namespace corlith

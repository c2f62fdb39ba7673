// "model.safetensors.index.json" of a model folder choosing the weight files.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "fuzz_support.h"
#include "runtime/loading/weight_file_selection.h"
#include "runtime/loading/weight_loading_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corlith;
  static const std::filesystem::path folder = [] {
    auto f = fuzz::scratchFolder() / "model";
    std::filesystem::create_directories(f);
    // One shard present, so both a complete and an incomplete index are reachable.
    fuzz::scratchFile("model/model-00001-of-00002.safetensors", "");
    return f;
  }();
  fuzz::scratchFile("model/model.safetensors.index.json", fuzz::asText(data, size));
  try {
    auto files =
        safetensorWeightURLs(folder, WeightFileSelection::automatic, {"extra.safetensors"});
    for (const auto& f : files) {
      // Every chosen file stays inside the folder.
      auto rel = f.lexically_normal().lexically_relative(folder);
      if (rel.empty() || *rel.begin() == "..") __builtin_trap();
    }
  } catch (const WeightLoadingError&) {
  }
  return 0;
}

// Weight loading: fills a freshly built model with the weights of its folder. Files are chosen
// by WeightFileSelection, read by several threads at once (also inside one file, in contiguous
// runs of tensors), sanitized by the model, layers whose stored weights carry "<path>.scales"
// become quantized layers, and the tensors are installed with full verification.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/loading/language_model.h"
#include "runtime/loading/weight_file_selection.h"
#include "runtime/nn/quantization_mode.h"

namespace corlith {

// The quantization the configuration gives the layer at a dotted path, or none to keep it
// unquantized. It is asked only for layers whose "<path>.scales" is among the weights. An
// empty function means the configuration has no quantization at all.
using LayerQuantization =
    std::function<std::optional<nn::QuantizationSpec>(const std::string& path)>;

struct LoadedWeights {
  WeightMap weights;
  StringMap metadata;  // the first file's non-empty "__metadata__", else empty
};

// Reads every tensor of the files (a later file's tensor of the same name wins). Each file is
// checked by validateSafetensorsFile before MLX reads it. "F8_E4M3" tensors come back decoded
// (bfloat16); a file with "F8_E5M2" tensors is refused (unreadableFile). Fails with the first
// error met, after every worker has finished.
LoadedWeights loadWeightArrays(const std::vector<std::filesystem::path>& files);

// The index ranges [first, last) that split sizes into at most groupCount contiguous runs of
// about equal byte totals.
std::vector<std::pair<size_t, size_t>> contiguousLoadGroups(const std::vector<int64_t>& byteCounts,
                                                            int groupCount);

// Work planning of loadWeightArrays, exposed for tests: the worker count for a core count, and
// the target bytes of one work item for a total.
int loadParallelism(int activeCores);
int64_t loadTargetBytes(int64_t totalBytes, int parallelism);

// Blocking form: files, read, sanitize, quantize, install (verified), prepare, materialise.
// Errors: WeightLoadingError (files), nn::ModuleError (install and quantization). A failure
// may leave the model partly changed; drop it.
void loadWeights(const std::filesystem::path& modelDirectory, BaseLanguageModel& model,
                 const LayerQuantization& quantization,
                 WeightFileSelection selection = WeightFileSelection::automatic);

// The same on a background thread (one shared loading thread: background loads run in
// order); the caller must not use the model until the future is ready. The future carries
// the blocking form's error.
std::future<void> loadWeightsAsync(std::filesystem::path modelDirectory,
                                   std::shared_ptr<BaseLanguageModel> model,
                                   LayerQuantization quantization,
                                   WeightFileSelection selection = WeightFileSelection::automatic);

// Element count of the model's weights: over its leaf modules, a quantized linear or embedding
// counts its unquantized weight (scales × group size, bias not counted); others count every
// parameter.
int64_t numParameters(const nn::Module& model);

}  // namespace corlith

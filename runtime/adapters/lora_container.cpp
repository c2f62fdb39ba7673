/*
 * Installs, fuses and removes adapter layers in a model, and reads and writes the adapter's
 * folder. Every change to the model takes the same path: selectTargets picks blocks and paths, and
 * replaceLayers runs a transform on each matching module and swaps in what it returns. The
 * transforms build an adapter, fold it in or restore the plain layer, and return null to leave a
 * module alone. Weights can be loaded only once the adapter layers are in place, because their
 * parameter names do not exist before.
 */
#include "runtime/adapters/lora_container.h"

#include <mlx/io.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <vector>

#include "platform/io/durable_write.h"
#include "platform/json/json.h"
#include "runtime/adapters/adapter_files.h"
#include "runtime/adapters/dora_linear.h"
#include "runtime/adapters/lora_linear.h"
#include "runtime/generation/compiled_trace.h"
#include "runtime/loading/configuration_limits.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/lora_model.h"

namespace corlith {

namespace mx = mlx::core;

namespace {

using Transform = std::function<nn::ModulePtr(const nn::ModulePtr&)>;

LoRAModel& requireLoRAModel(LanguageModel& model) {
  auto* lora = dynamic_cast<LoRAModel*>(&model);
  if (!lora) throw ModelAdapterError::incompatibleModelType();
  return *lora;
}

// The last `numLayers` blocks and the paths to adapt inside them.
struct Targets {
  std::vector<nn::ModulePtr> layers;
  std::vector<std::string> paths;
};

// A negative layer count is refused when decoded; one built in code is refused here, except
// by unload, which never fails and then selects nothing.
Targets selectTargets(const LoRAModel& model, const LoRAConfiguration& configuration,
                      bool refuseNegativeCount = true) {
  auto all = model.loraLayers();
  if (refuseNegativeCount) limits::requireNonNegative("num_layers", configuration.numLayers);
  // Capped at the number of blocks so that the iterator below cannot move before the start. With
  // 32 blocks a count of 16 selects blocks 16 to 31; with 4 blocks it selects all 4.
  size_t count = std::min(all.size(), static_cast<size_t>(std::max(configuration.numLayers, 0)));
  Targets t;
  t.layers.assign(all.end() - static_cast<long>(count), all.end());
  t.paths = configuration.loraParameters.keys ? *configuration.loraParameters.keys
                                              : model.loraDefaultKeys();
  return t;
}

// One pass of replacements over the selected blocks; compiled traces are dropped once when
// anything changed. The new layers' arrays are evaluated here: MLX ties an unevaluated array to
// the thread that made it, and the model may next run on another.
void replaceLayers(LanguageModel& model, const Targets& targets, const Transform& transform) {
  bool changed = false;
  std::vector<mx::array> created;
  for (const auto& layer : targets.layers) {
    // Collected first and swapped in after the walk, so the block's tree does not change while it
    // is being searched.
    std::vector<std::pair<std::string, nn::ModulePtr>> replacements;
    for (const auto& [path, module] : layer->namedModules()) {
      // Paths must match in full, relative to the block. A configured path that matches no module
      // is passed over without an error.
      if (std::find(targets.paths.begin(), targets.paths.end(), path) == targets.paths.end())
        continue;
      if (auto replacement = transform(module)) replacements.emplace_back(path, replacement);
    }
    for (auto& [path, replacement] : replacements) {
      layer->replaceModule(path, replacement);
      for (auto& [_, a] : replacement->parameters()) created.push_back(a);
    }
    changed = changed || !replacements.empty();
  }
  // A single evaluation covers the new layers of all blocks.
  if (!created.empty()) mx::eval(created);
  if (changed) invalidateCompiledTraces(model);
}

Transform adapterConstruction(const LoRAConfiguration& configuration) {
  const auto& p = configuration.loraParameters;
  const auto type = configuration.fineTuneType;
  // Captures copies, so the transform does not depend on the configuration staying alive.
  return [p, type](const nn::ModulePtr& module) -> nn::ModulePtr {
    // Adapter layers pass this cast as well, since they derive from the layer kind they wrap.
    // Loading onto an adapted model therefore builds a new adapter over the same base arrays.
    auto linear = std::dynamic_pointer_cast<nn::Linear>(module);
    if (!linear) return nullptr;
    // Checked before the factors are created. They hold inputDims × rank and rank × outputDims
    // values, so testing rank against the larger dimension covers both: for 4096 by 1024 and rank
    // 8, the product tested is 32768.
    limits::requireProductFits("lora_parameters.rank",
                               {p.rank, std::max(linear->inputDims(), linear->outputDims())});
    if (type == LoRAConfiguration::FineTuneType::lora)
      return LoRALinear::from(*linear, p.rank, p.scale, p.dropout);
    return DoRALinear::from(*linear, p.rank, p.scale, p.dropout);
  };
}

// Null for a module that is not an adapter layer, so a targeted plain layer stays as it is.
nn::ModulePtr fusedLayer(const nn::ModulePtr& module) {
  auto* layer = dynamic_cast<LoRALayer*>(module.get());
  return layer ? layer->fused() : nullptr;
}

nn::ModulePtr revertedLayer(const nn::ModulePtr& module) {
  auto* layer = dynamic_cast<LoRALayer*>(module.get());
  return layer ? layer->reverted() : nullptr;
}

std::vector<mx::array> values(const nn::WeightMap& weights) {
  std::vector<mx::array> out;
  for (auto& [_, a] : weights) out.push_back(a);
  return out;
}

}  // namespace

LoRAContainer::LoRAContainer(LoRAConfiguration c, nn::WeightMap p)
    : configuration(std::move(c)), parameters(std::move(p)) {
  // Reads the member, as the argument has been moved from. The list holds copies of the array
  // handles, which share their data with the map, so evaluating them evaluates the stored arrays.
  auto arrays = values(parameters);
  if (!arrays.empty()) mx::eval(arrays);
}

LoRAContainer LoRAContainer::from(const std::filesystem::path& directory) {
  auto text = readWholeFile(directory / kAdapterConfigurationFile);
  auto configuration = LoRAConfiguration::decode(parseJSON(text));
  return LoRAContainer(configuration, loadSafetensorsOnCPU(directory / kAdapterWeightsFile));
}

LoRAContainer LoRAContainer::from(LanguageModel& model, const LoRAConfiguration& configuration) {
  auto& lora = requireLoRAModel(model);
  // Validated before the freeze, so a refused configuration leaves the model untouched.
  configuration.validate();
  // Must precede the replacement and the collection below: it takes the base model's own
  // parameters out of trainableParameters(), which would otherwise end up in the adapter.
  model.freeze();
  replaceLayers(model, selectTargets(lora, configuration), adapterConstruction(configuration));
  nn::WeightMap trainable;
  for (auto& [name, a] : model.trainableParameters()) trainable.insert_or_assign(name, a);
  return LoRAContainer(configuration, std::move(trainable));
}

void LoRAContainer::load(LanguageModel& model) const {
  auto& lora = requireLoRAModel(model);
  replaceLayers(model, selectTargets(lora, configuration), adapterConstruction(configuration));
  // Runs after the replacement because names such as "lora_a" exist only in the new layers.
  model.update(parameters, nn::UpdateVerification{true, false, false});
}

void LoRAContainer::fuse(LanguageModel& model) const {
  auto& lora = requireLoRAModel(model);
  load(model);
  // Swapping a layer keeps its path, so the same selection now finds the adapter layers that
  // load() has just installed.
  replaceLayers(model, selectTargets(lora, configuration), fusedLayer);
}

void LoRAContainer::unload(LanguageModel& model) const {
  auto* lora = dynamic_cast<LoRAModel*>(&model);
  if (!lora) return;
  // Reverts only the blocks and paths this configuration selects; adapter layers installed
  // elsewhere stay.
  replaceLayers(model, selectTargets(*lora, configuration, false), revertedLayer);
}

void LoRAContainer::write(const std::filesystem::path& directory) const {
  std::filesystem::create_directories(directory);
  JSONWriteOptions options;
  options.indent = 2;
  auto text = writeJSON(configuration.encode(), options);
  io::writeDurably(directory / kAdapterConfigurationFile, [&](const std::filesystem::path& file) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text << "\n";
    // Closed before the test because buffered data may reach the file only now, and a failure to
    // write it would otherwise go unnoticed.
    out.close();
    if (!out) throw std::runtime_error("Could not write " + file.string());
  });
  std::unordered_map<std::string, mx::array> arrays(parameters.begin(), parameters.end());
  io::writeDurably(directory / kAdapterWeightsFile, [&](const std::filesystem::path& file) {
    mx::save_safetensors(file.string(), arrays);
  });
}

}  // namespace corlith

/*
 * Replaces quantizable layers in two passes. The first walks the tree, asks the filter for
 * settings and builds each quantized layer aside; the second puts them into their slots, so an
 * exception in the first leaves the tree's slots as they were. The overload taking one setting
 * supplies a filter that checks widths.
 */
#include "runtime/nn/quantize.h"

#include "runtime/nn/embedding.h"
#include "runtime/nn/linear.h"

namespace corlith::nn {

std::vector<std::string> quantize(Module& root, const QuantizationFilter& filter) {
  std::vector<std::pair<std::string, ModulePtr>> replacements;
  std::string skipPrefix;  // below a replaced layer nothing else is visited
  for (const auto& [path, module] : root.namedModules()) {
    // The trailing dot keeps siblings apart: after replacing "layers.1", "layers.1.x" is skipped
    // but "layers.10" is not. One prefix is enough only while namedModules lists a layer's
    // descendants directly after it.
    if (!skipPrefix.empty() && path.rfind(skipPrefix, 0) == 0) continue;
    if (!module->isQuantizable()) continue;
    auto node = filter(path, *module);
    if (!node) continue;
    ModulePtr quantized;
    try {
      quantized = module->toQuantized(node->groupSize, node->bits, node->mode);
    } catch (const ModuleError& e) {
      if (e.caseName() == "quantizationFailed")
        throw ModuleError::quantizationFailed(path, e.reason());
      throw;
    } catch (const std::exception& e) {
      throw ModuleError::quantizationFailed(path, e.what());
    }
    if (!quantized) continue;
    replacements.emplace_back(path, std::move(quantized));
    skipPrefix = path + ".";
  }
  std::vector<std::string> paths;
  for (auto& [path, module] : replacements) {
    root.replaceModule(path, module);
    paths.push_back(path);
  }
  return paths;
}

std::vector<std::string> quantize(Module& root, const QuantizationSpec& node) {
  return quantize(root,
                  [&](const std::string&, const Module& m) -> std::optional<QuantizationSpec> {
                    int width = 0;
                    if (auto* l = dynamic_cast<const Linear*>(&m))
                      width = l->inputDims();
                    else if (auto* e = dynamic_cast<const Embedding*>(&m))
                      width = e->dimensions();
                    else
                      return node;  // other layers decide in their own hook
                    // With groups of 64 a width of 4096 passes, while 100 leaves 36 over and the
                    // layer stays as it is.
                    if (width % node.groupSize != 0) return std::nullopt;
                    return node;
                  });
}

}  // namespace corlith::nn

/*
 * Replaces layers of a model with rotated versions wherever the weight set holds rotation tensors.
 * The weight keys drive the work: a suffix search turns them into module paths, each path is
 * looked up in the module tree, and the checks there give the sizes for a new layer. Replacements
 * are gathered first and installed afterwards, then the tree is walked again to confirm that each
 * one took hold. The switch-layer pass belongs before the linear pass, which matches the broader
 * ".theta" suffix and skips paths already held by a PairwiseRotation.
 */
#include "runtime/paro/rotation_patching.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "runtime/generation/compiled_trace.h"
#include "runtime/layers/switch_glu.h"
#include "runtime/nn/linear.h"
#include "runtime/paro/pairwise_rotation.h"
#include "runtime/paro/paro_quant_error.h"
#include "runtime/paro/rotated_layers.h"

namespace corlith::paro {

namespace {

// Returns the module paths left after cutting the suffix: "layers.0.mlp.gate_up_rot.theta" with
// ".gate_up_rot.theta" gives "layers.0.mlp". Sorting makes the processing order, and so which
// fault is reported first, independent of the map's own iteration order.
std::vector<std::string> pathsEndingWith(const WeightMap& weights, const std::string& suffix) {
  std::vector<std::string> out;
  for (const auto& [key, value] : weights)
    if (key.ends_with(suffix)) out.push_back(key.substr(0, key.size() - suffix.size()));
  std::sort(out.begin(), out.end());
  return out;
}

const mx::array& requireTensor(const WeightMap& weights, const std::string& key) {
  auto it = weights.find(key);
  if (it == weights.end()) throw ParoQuantError::missingTensor(key);
  return it->second;
}

// The key must already have passed requireTensor; otherwise at() throws a standard exception
// instead of a ParoQuantError.
void requireShape(const WeightMap& weights, const std::string& key,
                  const std::vector<int>& expected) {
  auto actual = shapeOf(weights.at(key));
  if (actual != expected) throw ParoQuantError::invalidTensorShape(key, expected, actual);
}

void requireGeometry(const std::string& path, int dims, int groupSize, int krot) {
  if (auto problem = rotationGeometryProblem(dims, groupSize, krot))
    throw ParoQuantError::unsupportedRotationGeometry(path, *problem);
}

// A scalar has no first axis, so it counts as 0 and the geometry check receives that value as
// krot.
int firstDimension(const mx::array& a) { return a.ndim() > 0 ? a.shape(0) : 0; }

}  // namespace

std::map<std::string, nn::ModulePtr> rotationLeafModules(const nn::Module& model) {
  std::map<std::string, nn::ModulePtr> out;
  for (auto& [path, module] : model.leafModules()) out.emplace(path, module);
  return out;
}

// The tensors are measured against the dimensions of the layer now in the model, not against each
// other, so a weight set made for another model size fails here.
RotationModuleGeometry rotationModuleSpec(const std::string& m,
                                          const std::map<std::string, nn::ModulePtr>& leafModules,
                                          const WeightMap& weights, int bits, int groupSize) {
  auto found = leafModules.find(m);
  if (found == leafModules.end()) throw ParoQuantError::rotationLayerNotFound(m);
  auto* linear = dynamic_cast<const nn::Linear*>(found->second.get());
  if (!linear) throw ParoQuantError::rotationLayerTypeMismatch(m, found->second->typeName());
  const int outputDims = linear->outputDims(), inputDims = linear->inputDims();
  // Presence is settled for all six tensors before any is read, which is what lets the at() calls
  // below rely on their keys.
  for (const char* t : {".theta", ".pairs", ".channel_scales", ".weight", ".scales", ".biases"})
    requireTensor(weights, m + t);
  const int krot = firstDimension(weights.at(m + ".theta"));
  // Geometry comes before the shapes because the expected shapes divide inputDims by 2 and by
  // groupSize, and those quotients mean little for dimensions that do not fit.
  requireGeometry(m, inputDims, groupSize, krot);
  requireShape(weights, m + ".theta", {krot, inputDims / 2});
  requireShape(weights, m + ".pairs", {krot, inputDims});
  requireShape(weights, m + ".channel_scales", {1, inputDims});
  // Quantized weights are packed into 32-bit words, so a row of 4096 inputs at 4 bits takes 4 *
  // 4096 / 32 = 512 words. With groupSize 64 the same row has 4096 / 64 = 64 scales and as many
  // biases.
  requireShape(weights, m + ".weight", {outputDims, bits * inputDims / 32});
  requireShape(weights, m + ".scales", {outputDims, inputDims / groupSize});
  requireShape(weights, m + ".biases", {outputDims, inputDims / groupSize});
  const bool hasBias = linear->bias.has_value();
  // The layer decides whether a bias is needed; only its presence is checked, not its shape.
  if (hasBias) requireTensor(weights, m + ".bias");
  return {inputDims, outputDims, hasBias, krot};
}

void patchMoESwitchGLULayers(nn::Module& model, const WeightMap& weights, int groupSize) {
  const auto paths = pathsEndingWith(weights, ".gate_up_rot.theta");
  if (paths.empty()) return;
  std::map<std::string, nn::ModulePtr> named;
  for (auto& [path, module] : model.namedModules()) named.emplace(path, module);
  // Nothing is installed while this list is being filled, so an exception from any check leaves
  // the model as it was.
  std::vector<std::pair<std::string, nn::ModulePtr>> replacements;
  for (const auto& b : paths) {
    auto found = named.find(b);
    if (found == named.end()) throw ParoQuantError::rotationLayerNotFound(b);
    auto* block = dynamic_cast<const layers::SwitchGLU*>(found->second.get());
    if (!block) throw ParoQuantError::rotationLayerTypeMismatch(b, found->second->typeName());
    requireTensor(weights, b + ".gate_up_rot.theta");
    for (const char* rot : {"gate_up_rot", "down_rot"})
      for (const char* name : {"theta", "pairs", "channel_scales"})
        requireTensor(weights, b + "." + rot + "." + name);
    // One krot, read from gate_up_rot, serves both rotations. The first is checked against the
    // block's input width, the second against its hidden width.
    const int krot = firstDimension(weights.at(b + ".gate_up_rot.theta"));
    requireGeometry(b + ".gate_up_rot", block->inputDims, groupSize, krot);
    requireGeometry(b + ".down_rot", block->hiddenDims, groupSize, krot);
    replacements.emplace_back(
        b, std::make_shared<RotateSwitchGLU>(block->inputDims, block->hiddenDims, block->numExperts,
                                             groupSize, krot, false));
  }
  for (auto& [path, module] : replacements) model.replaceModule(path, module);
  // The tree is read afresh because the earlier map still holds the old modules. A failure here is
  // thrown after the model has changed.
  std::map<std::string, nn::ModulePtr> after;
  for (auto& [path, module] : model.namedModules()) after.emplace(path, module);
  for (const auto& [path, module] : replacements) {
    auto it = after.find(path);
    if (it == after.end() || !dynamic_cast<RotateSwitchGLU*>(it->second.get()))
      throw ParoQuantError::rotationLayerPatchFailed(path);
  }
}

void patchRotationLayers(nn::Module& model, const WeightMap& weights, int bits, int groupSize) {
  const auto paths = pathsEndingWith(weights, ".theta");
  if (paths.empty()) return;
  const auto leaves = rotationLeafModules(model);
  std::vector<std::pair<std::string, nn::ModulePtr>> replacements;
  for (const auto& m : paths) {
    // A PairwiseRotation leaf at this path already owns its theta. Without the skip,
    // rotationModuleSpec would reject it for not being a linear layer.
    if (auto it = leaves.find(m);
        it != leaves.end() && dynamic_cast<PairwiseRotation*>(it->second.get()))
      continue;
    auto geometry = rotationModuleSpec(m, leaves, weights, bits, groupSize);
    replacements.emplace_back(m, std::make_shared<RotateQuantizedLinear>(
                                     geometry.inputDims, geometry.outputDims, geometry.hasBias,
                                     groupSize, bits, geometry.krot));
  }
  if (replacements.empty()) return;
  for (auto& [path, module] : replacements) model.replaceModule(path, module);
  // Comes after the swap, so that traces made with the old layers are not reused.
  invalidateCompiledTraces(model);
  const auto after = rotationLeafModules(model);
  for (const auto& [path, module] : replacements) {
    auto it = after.find(path);
    if (it == after.end() || !dynamic_cast<RotateQuantizedLinear*>(it->second.get()))
      throw ParoQuantError::rotationLayerPatchFailed(path);
  }
}

}  // namespace corlith::paro

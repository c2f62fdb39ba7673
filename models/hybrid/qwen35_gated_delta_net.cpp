/*
 * Projects the input into four tensors and hands them to the shared mixer, through either four
 * linear layers or one fused product cut along its last axis. The fused form is derived from the
 * four layers: preparing it swaps replacements in for them, and changing one of them drops it.
 * Projection then uses the separate layers until the fused form is prepared again.
 */
#include "models/hybrid/qwen35_gated_delta_net.h"

#include <mlx/ops.h>

namespace corlith {

namespace mx = mlx::core;

namespace {

// The order matters: entry i names source i in prepareFusedInputProjection, and projectInputs cuts
// the fused output in this same sequence. The three must change together.
constexpr const char* kProjections[] = {"in_proj_qkv", "in_proj_z", "in_proj_b", "in_proj_a"};

}  // namespace

Qwen35GatedDeltaNet::Qwen35GatedDeltaNet(const Qwen35TextConfiguration& args)
    : GatedDeltaMixer(gatedDeltaMixerShape(args)),
      fusedInputProjectionEnabled(layers::qwen35FourGDNEnabled()) {
  registerModule("in_proj_qkv", inProjQKV,
                 std::make_shared<nn::Linear>(hiddenSize, convDim, false));
  registerModule("in_proj_z", inProjZ, std::make_shared<nn::Linear>(hiddenSize, valueDim, false));
  registerModule("in_proj_b", inProjB, std::make_shared<nn::Linear>(hiddenSize, numVHeads, false));
  registerModule("in_proj_a", inProjA, std::make_shared<nn::Linear>(hiddenSize, numVHeads, false));
}

Qwen35ProjectedInputs Qwen35GatedDeltaNet::projectInputs(const mx::array& x, int B, int S) const {
  if (fusedInputProjectionEnabled && fusedInputProjection.isPrepared()) {
    // mx::split takes cut positions, not widths. With convDim 10, valueDim 4 and numVHeads 2 the
    // cuts fall at 10, 14 and 16, which divides an output 18 wide into parts of 10, 4, 2 and 2.
    auto parts =
        mx::split((*fusedInputProjection.fused())(x),
                  mx::Shape{convDim, convDim + valueDim, convDim + valueDim + numVHeads}, -1);
    return {parts[0], mx::reshape(parts[1], {B, S, numVHeads, headVDim}), parts[2], parts[3]};
  }
  return {(*inProjQKV)(x), mx::reshape((*inProjZ)(x), {B, S, numVHeads, headVDim}), (*inProjB)(x),
          (*inProjA)(x)};
}

GatedDeltaNetOutput Qwen35GatedDeltaNet::forward(const mx::array& x, const mx::array& convState,
                                                 const std::optional<mx::array>& recState,
                                                 const std::optional<mx::array>& mask) const {
  return forward(x, convState, recState, mask, std::nullopt);
}

GatedDeltaNetOutput Qwen35GatedDeltaNet::forward(const mx::array& x, const mx::array& convState,
                                                 const std::optional<mx::array>& recState,
                                                 const std::optional<mx::array>& mask,
                                                 std::optional<int> checkpointAfter) const {
  auto p = projectInputs(x, x.shape(0), x.shape(1));
  return mixProjected(p.qkv, p.z, p.b, p.a, convState, recState, mask, checkpointAfter);
}

bool Qwen35GatedDeltaNet::prepareFusedInputProjection() {
  return fusedInputProjection.prepare(
      fusedInputProjectionEnabled, {inProjQKV, inProjZ, inProjB, inProjA},
      [this](const std::vector<std::shared_ptr<nn::Linear>>& sources) {
        for (size_t i = 0; i < sources.size(); ++i) replaceModule(kProjections[i], sources[i]);
      });
}

void Qwen35GatedDeltaNet::parametersUpdated(const std::vector<std::string>& keys) {
  // The added dot makes the whole child name match: "in_proj_b.weight" counts,
  // "in_proj_bias.weight" would not. One match is enough, since the fused layer is dropped as a
  // whole.
  for (const auto& key : keys)
    for (const char* name : kProjections)
      if (key.starts_with(std::string(name) + ".")) return fusedInputProjection.invalidate();
}

void Qwen35GatedDeltaNet::childReplaced(const std::string& key) {
  // Here the key is compared as a bare child name, without a parameter suffix, so replacing some
  // other child keeps the fused layer.
  for (const char* name : kProjections)
    if (key == name) return fusedInputProjection.invalidate();
}

}  // namespace corlith

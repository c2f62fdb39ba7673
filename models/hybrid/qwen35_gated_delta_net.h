// Qwen3.5's linear-attention token mixer: four separate input projections (queries, keys and
// values joined; the output gate; the beta and alpha gate inputs) in front of the shared
// gated-delta half (gated_delta_mixer.h). Quantized projections can run as one fused product,
// and a call can hand back the states after a given position (the speculative checkpoint).
#pragma once

#include <mlx/array.h>

#include <optional>
#include <string>
#include <vector>

#include "models/hybrid/gated_delta_mixer.h"
#include "models/hybrid/qwen35_configuration.h"
#include "runtime/layers/fused_quantized_projection.h"

namespace corlith {

struct Qwen35ProjectedInputs {
  mlx::core::array qkv;  // [B, S, convDim]: queries, keys, values
  mlx::core::array z;    // [B, S, Hv, dv]
  mlx::core::array b;    // [B, S, Hv]
  mlx::core::array a;    // [B, S, Hv]
};

// Keys "in_proj_qkv" (hidden → convDim), "in_proj_z" (hidden → valueDim), "in_proj_b",
// "in_proj_a" (hidden → Hv) besides the mixer's.
class Qwen35GatedDeltaNet : public GatedDeltaMixer {
 public:
  explicit Qwen35GatedDeltaNet(const Qwen35TextConfiguration& args);
  std::string typeName() const override { return "Qwen35GatedDeltaNet"; }

  // Through the fused projection when it is enabled and ready, else the four layers.
  Qwen35ProjectedInputs projectInputs(const mlx::core::array& x, int batch, int sequence) const;

  GatedDeltaNetOutput forward(
      const mlx::core::array& x, const mlx::core::array& convState,
      const std::optional<mlx::core::array>& recState = std::nullopt,
      const std::optional<mlx::core::array>& mask = std::nullopt) const override;
  // With 0 < checkpointAfter < S the output also carries the states after that many positions.
  GatedDeltaNetOutput forward(const mlx::core::array& x, const mlx::core::array& convState,
                              const std::optional<mlx::core::array>& recState,
                              const std::optional<mlx::core::array>& mask,
                              std::optional<int> checkpointAfter) const;

  // Fuses the four projections (when enabled and all four are compatible quantized layers)
  // and swaps them for row views of the fused weights; true when the fused path is ready.
  // Throws layers::FusedQuantizedLinearPreparationError when installing the views failed (the
  // four layers are back in place).
  bool prepareFusedInputProjection();

  // New weights under "in_proj_{qkv,z,b,a}." or a replaced projection drop the fused layer.
  bool observesUpdates() const override { return true; }
  void parametersUpdated(const std::vector<std::string>& keys) override;
  void childReplaced(const std::string& key) override;

  std::shared_ptr<nn::Linear> inProjQKV, inProjZ, inProjB, inProjA;
  layers::FusedQuantizedLinearProjectionCache fusedInputProjection;
  bool fusedInputProjectionEnabled;
};

}  // namespace corlith

// "bitlinear_matmul": the product of x [M, N] and ternary weights packed four to a byte,
// [O / 4, N] uint8, times one scale. Output feature r + k·O/4 lives in bit pair k (bits 2k,
// 2k + 1) of row r; a code c stands for the weight c − 1 (0: −1, 1: 0, 2: +1). The weights are
// decoded inside the loop and never expanded into a dense matrix.
//
// The kernel is a CPU primitive (custom_kernel.h) run through one process-wide holder,
// BitLinearKernelManager::shared(), which keeps the kernel's description (name, inputs, outputs,
// template names); every array it computes records its launch (template values, grid, thread
// group) so callers can inspect what ran.
#pragma once

#include <mlx/array.h>
#include <mlx/utils.h>  // StreamOrDevice

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace corlith::nn {

// One run of the kernel. The grid has one 32-wide thread group per four outputs (one from each
// quarter) of one row.
struct BitLinearLaunch {
  mlx::core::Dtype outputType = mlx::core::float32;  // "T": the scale's element type
  bool invertWeightScales = false;                   // "invert_weight_scales"
  int inFeatures = 0;                                // "in_features" (from x)
  int outFeatures = 0;                               // "out_features"
  std::array<int, 3> grid{};
  std::array<int, 3> threadGroup{};
  mlx::core::Shape outputShape;

  bool operator==(const BitLinearLaunch&) const = default;
};

class BitLinearKernel {
 public:
  std::string name;
  std::vector<std::string> inputNames, outputNames, templateNames;
  std::string header;
  bool ensureRowContiguous = true;
  bool atomicOutputs = false;

  // x [M, N] floating, packed [O / 4, N] uint8, scale floating with at least one element (only
  // the first is read) → [M, O] in the scale's type. Throws std::invalid_argument, before
  // anything runs, for inputs outside that (N or O not a multiple of 4, widths that disagree).
  mlx::core::array operator()(const mlx::core::array& x, const mlx::core::array& packed,
                              const mlx::core::array& scale, int outFeatures,
                              bool invertWeightScales, mlx::core::StreamOrDevice s = {}) const;
};

BitLinearKernel makeBitLinearKernel();

class BitLinearKernelManager {
 public:
  // Created on first use, once, even when several threads get there together.
  static BitLinearKernelManager& shared();
  // How many holders were ever created (1 after first use).
  static int creations();

  const BitLinearKernel bitlinearKernel;

 private:
  BitLinearKernelManager();
};

// The launch an array computed by the kernel records, until it is evaluated (evaluation drops
// the graph); nullopt for any other array.
std::optional<BitLinearLaunch> bitLinearLaunchOf(const mlx::core::array& y);

// The same product as MLX ops (each bit pair unpacked to a [O / 4, N] matrix of −1, 0, +1,
// multiplied by x, the four results joined): the oracle the kernel is checked against, and
// the fallback. Takes the same inputs, with the same checks.
mlx::core::array bitLinearMatmulReference(const mlx::core::array& x, const mlx::core::array& packed,
                                          const mlx::core::array& scale, int outFeatures,
                                          bool invertWeightScales,
                                          mlx::core::StreamOrDevice s = {});

}  // namespace corlith::nn

// Learned input rotations of rotation-quantized checkpoints: each input channel is scaled,
// then, inside every group of `groupSize` consecutive channels, `krot` rounds of plane
// rotations over disjoint channel pairs are applied, all in float32.
//
//   PairwiseRotation rot(256, 128, 8);             // identity until prepared
//   rot.update(checkpointTensors);                  // "theta", "pairs", "channel_scales"
//   mx::eval(rot.prepareDerivedRotationState());
//   auto y = rot.rotate(x);                         // x [..., 256]
//
// The transform runs as one CPU kernel per (rows per tile, groupSize, krot, dtype), built once
// and kept in a process-wide locked cache; a kernel records the source text a GPU build would
// compile, and its CPU loop walks the same threadgroup grid (one tile of rows of one group per
// work item).
#pragma once

#include <mlx/array.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/nn/module.h"

namespace corlith::paro {

namespace mx = mlx::core;

// Modules whose forward reads state derived from their parameters; the loader calls this once
// after the parameters are in and evaluates what it returns.
class RotationStatePreparing {
 public:
  virtual ~RotationStatePreparing() = default;
  virtual std::vector<mx::array> prepareDerivedRotationState() = 0;
};

// What the kernels read: cos and sin of the angles [krot, dims/2], the pairs packed one word
// each (i in bits 0-15, j in bits 16-31) [krot, dims/2], the channel scales [dims].
struct RotationDerivedState {
  mx::array cosTheta;
  mx::array sinTheta;
  mx::array packedPairs;
  mx::array scalesFlat;
  // The placeholder: all pairs (0, 0) at angle 0 and unit scales, an identity.
  RotationDerivedState(int dims, int krot);
  RotationDerivedState(mx::array cosTheta, mx::array sinTheta, mx::array packedPairs,
                       mx::array scalesFlat);
};

inline constexpr int kMaxRotationGroupSize = 2048;

// The first geometry rule broken, in words, or none.
std::optional<std::string> rotationGeometryProblem(int dims, int groupSize, int krot);

// [krot, dims] int16 local indices → [krot, dims/2] int32 words.
mx::array packPairs(const mx::array& pairs, int groupSize);

// x [batch, dims] → same shape and dtype. Throws std::invalid_argument for a bad geometry, an
// unsupported dtype or sizes beyond 32 bits.
mx::array dispatchPairwiseRotation(const mx::array& x, const RotationDerivedState& state,
                                   int groupSize, int krot);

// How one dispatch is laid out: rows per tile, threads per threadgroup and the grid in
// threads (x = threads · tiles, y = groups, z = 1).
struct RotationLaunch {
  int rowsPerTile;
  int threadsPerThreadgroup;
  std::array<int, 3> grid;
  std::array<int, 3> threadgroup;
  int tiles() const { return grid[0] / threadsPerThreadgroup; }
};
RotationLaunch rotationLaunch(int batch, int dims, int groupSize);

struct RotationKernelKey {
  int tile;
  int groupSize;
  int krot;
  mx::Dtype dtype;
  bool operator==(const RotationKernelKey& o) const {
    return tile == o.tile && groupSize == o.groupSize && krot == o.krot && dtype == o.dtype;
  }
};
struct RotationKernelKeyHash {
  size_t operator()(const RotationKernelKey& k) const;
};

// One built kernel: its name and source as a GPU build would compile them, and the CPU loop.
class RotationKernel {
 public:
  RotationKernel(RotationKernelKey key, std::string name, std::string source);
  const RotationKernelKey& key() const { return key_; }
  const std::string& name() const { return name_; }
  const std::string& source() const { return source_; }
  static const std::vector<std::string>& inputNames();   // x, packed_pairs, ...
  static const std::vector<std::string>& outputNames();  // out

  // Inputs in inputNames order; one output of x's shape and dtype.
  mx::array operator()(const std::vector<mx::array>& inputs, const RotationLaunch& launch) const;

 private:
  RotationKernelKey key_;
  std::string name_;
  std::string source_;
};

// Built on first use under the cache lock, then shared. Throws std::invalid_argument for a
// dtype other than float16, bfloat16 and float32.
std::shared_ptr<const RotationKernel> getRotationKernel(int tile, int groupSize, int krot,
                                                        mx::Dtype dtype);
// Kernels built so far (tests).
size_t rotationKernelCacheSize();

// Source texts of the two kernel forms: the group-128 one (one SIMD group, four channels a
// lane) and the generic one (groupSize/2 threads, two channels each).
std::string simdgroupMetalSource(int rowsPerTile, int krot, const std::string& typeName,
                                 const std::string& vectorTypeName);
std::string genericMetalSource(int rowsPerTile, int groupSize, int krot,
                               const std::string& typeName);

// Keys "theta" [krot, dims/2] float, "pairs" [krot, dims] int16, "channel_scales" [1, dims];
// all frozen.
class PairwiseRotation : public nn::Module, public RotationStatePreparing {
 public:
  // Throws std::invalid_argument for a geometry rotationGeometryProblem refuses.
  PairwiseRotation(int dims, int groupSize, int krot);
  std::string typeName() const override { return "PairwiseRotation"; }

  std::vector<mx::array> prepareDerivedRotationState() override;
  // x [..., dims] → same shape and dtype.
  mx::array rotate(const mx::array& x) const;

  const RotationDerivedState& derivedState() const { return state_; }

  mx::array theta;
  mx::array pairs;
  mx::array channelScales;
  int groupSize;

 private:
  RotationDerivedState state_;
};

// The derived state of the three tensors (shared by the rotated layers).
RotationDerivedState deriveRotationState(const mx::array& theta, const mx::array& pairs,
                                         const mx::array& channelScales, int groupSize);
// Throws std::invalid_argument with the geometry text.
void requireRotationGeometry(int dims, int groupSize, int krot);

}  // namespace corlith::paro

/*
 * Scales the channels of [batch, dims] rows and then applies krot rounds of plane rotations to
 * channel pairs inside groups of groupSize channels. PairwiseRotation owns the parameters,
 * prepareDerivedRotationState turns them into the cosines, sines, packed pairs and flat scales
 * that rotate uses, and dispatchPairwiseRotation checks shapes, chooses the tiling and fetches a
 * kernel from a process-wide cache guarded by a mutex. Calling the kernel builds a lazy array
 * whose primitive does the arithmetic on the CPU. After the parameters change, the state has to be
 * derived again, or rotate goes on with the old coefficients.
 */
#include "runtime/paro/pairwise_rotation.h"

#include <mlx/ops.h>

#include <climits>
#include <cmath>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "runtime/nn/custom_kernel.h"
#include "runtime/nn/thread_pool.h"

namespace corlith::paro {

namespace {

struct TypeNames {
  const char* scalar;
  const char* vector;
};

// Metal spellings for the generated source. getRotationKernel calls this before it inserts
// anything, so an unsupported dtype throws without leaving a cache entry.
TypeNames typeNames(mx::Dtype dtype) {
  if (dtype == mx::float16) return {"half", "half4"};
  if (dtype == mx::float32) return {"float", "float4"};
  if (dtype == mx::bfloat16) return {"bfloat16_t", "bfloat4"};
  throw std::invalid_argument("pairwise rotation supports float16, bfloat16 and float32 inputs");
}

// The CPU loop: one work item per (tile of rows, group), as the GPU grid has threadgroups.
class PairwiseRotationPrimitive : public mx::UnaryPrimitive {
 public:
  // `tiles` × `groups` work items, one per threadgroup of the launch.
  PairwiseRotationPrimitive(mx::Stream stream, int rowsPerTile, int groupSize, int krot, int tiles,
                            int groups)
      : mx::UnaryPrimitive(stream),
        rows_(rowsPerTile),
        groupSize_(groupSize),
        krot_(krot),
        tiles_(tiles),
        groups_(groups) {}

  // Only x's dtype selects the instantiation; the other inputs have fixed types, which
  // RotationKernel's call operator casts them to.
  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    switch (inputs[0].dtype()) {
      case mx::float32:
        return launch<float>(inputs, out);
      case mx::float16:
        return launch<mx::float16_t>(inputs, out);
      case mx::bfloat16:
        return launch<mx::bfloat16_t>(inputs, out);
      default:
        throw std::invalid_argument("[pairwiseRotation] unsupported dtype");
    }
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[pairwiseRotation] no GPU in this build");
  }
  const char* name() const override { return "PairwiseRotation"; }
  // MLX may merge two nodes with the same inputs when this returns true, so each field that shapes
  // the loops has to be compared. A new field belongs here too.
  bool is_equivalent(const mx::Primitive& other) const override {
    auto* o = dynamic_cast<const PairwiseRotationPrimitive*>(&other);
    return o && o->rows_ == rows_ && o->groupSize_ == groupSize_ && o->krot_ == krot_ &&
           o->tiles_ == tiles_ && o->groups_ == groups_;
  }

 private:
  // Inputs are read by position, in the order of RotationKernel::inputNames, through raw pointers
  // as dense row-major data. The lambda captures array handles and plain integers instead of this,
  // so it does not depend on the primitive's lifetime.
  template <class T>
  void launch(const std::vector<mx::array>& inputs, mx::array& out) {
    nn::runOnCpuStream(stream(), inputs, out,
                       [inputs, out, R = rows_, G = groupSize_, K = krot_, tiles = tiles_,
                        groups = groups_]() mutable {
                         const T* x = inputs[0].data<T>();
                         const int32_t* packed = inputs[1].data<int32_t>();
                         const float* cosT = inputs[2].data<float>();
                         const float* sinT = inputs[3].data<float>();
                         const float* scales = inputs[4].data<float>();
                         const int32_t* params = inputs[5].data<int32_t>();
                         const int batch = params[0], dims = params[1];
                         T* o = out.data<T>();
                         const int half = G / 2;
                         const size_t items = static_cast<size_t>(tiles) * groups;
                         // Work items write disjoint blocks of rows and channels, so they need no
                         // lock. With batch 10, R = 4, dims 256 and G = 128 there are 3 tiles by 2
                         // groups; item 5 is tile 2, group 1, covering rows 8 and 9 and channels
                         // 128 to 255.
                         nn::parallelFor(items, 1, [&](size_t begin, size_t end) {
                           // One float32 scratch tile per chunk of items. The rounds all run in
                           // float32, and a half-precision result is rounded once, when it is
                           // written out.
                           std::vector<float> tile(static_cast<size_t>(R) * G);
                           for (size_t item = begin; item < end; ++item) {
                             const int t = static_cast<int>(item / groups),
                                       g = static_cast<int>(item % groups);
                             // The last tile may be short: for batch 10 and R = 4, tile 2 has
                             // min(4, 10 - 8) = 2 rows. Scratch rows beyond that keep stale
                             // values, but no loop below reads them.
                             const int row0 = t * R, rows = std::min(R, batch - row0);
                             const int base = g * G;
                             for (int r = 0; r < rows; ++r) {
                               const T* xr = x + static_cast<size_t>(row0 + r) * dims + base;
                               float* tr = tile.data() + static_cast<size_t>(r) * G;
                               for (int c = 0; c < G; ++c)
                                 tr[c] = static_cast<float>(xr[c]) * scales[base + c];
                             }
                             for (int k = 0; k < K; ++k) {
                               // Coefficients are laid out [krot, dims/2] with a group's pairs
                               // side by side. For k = 1, g = 1, dims 256 and G = 128 the first
                               // index is 128 + 64 = 192.
                               const size_t index0 = static_cast<size_t>(k) * (dims / 2) +
                                                     static_cast<size_t>(g) * half;
                               for (int p = 0; p < half; ++p) {
                                 const int32_t word = packed[index0 + p];
                                 // The low half of the word is i and the high half j, both
                                 // relative to the group: 327683 is 5 * 65536 + 3, so i = 3 and j
                                 // = 5. The shift keeps the sign, so a word with its top bit set
                                 // gives a negative j, caught below.
                                 const int i = word & 0xFFFF, j = word >> 16;
                                 // A pair outside its group would write past the tile: such a pair
                                 // is skipped.
                                 if (i >= G || j < 0 || j >= G) continue;
                                 const float c = cosT[index0 + p], s = sinT[index0 + p];
                                 for (int r = 0; r < rows; ++r) {
                                   float* tr = tile.data() + static_cast<size_t>(r) * G;
                                   // Both old values are read before either is written, since the
                                   // second line needs the a from before the rotation. With a = 3,
                                   // b = 4, c = 0 and s = 1 the pair becomes 4 and -3.
                                   const float a = tr[i], b = tr[j];
                                   tr[i] = a * c + b * s;
                                   tr[j] = b * c - a * s;
                                 }
                               }
                             }
                             for (int r = 0; r < rows; ++r) {
                               T* orow = o + static_cast<size_t>(row0 + r) * dims + base;
                               const float* tr = tile.data() + static_cast<size_t>(r) * G;
                               for (int c = 0; c < G; ++c) orow[c] = static_cast<T>(tr[c]);
                             }
                           }
                         });
                       });
  }
  int rows_;
  int groupSize_;
  int krot_;
  int tiles_;
  int groups_;
};

// Allocated once and never destroyed, like the cache it guards, so a thread still rotating while
// static destructors run finds both intact.
std::mutex& kernelCacheLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// The caller must hold kernelCacheLock for as long as it uses the returned reference. Nothing here
// evicts entries, so the map grows by one kernel per distinct tile, group size, krot and dtype.
std::unordered_map<RotationKernelKey, std::shared_ptr<const RotationKernel>, RotationKernelKeyHash>&
kernelCache() {
  static auto* cache =
      new std::unordered_map<RotationKernelKey, std::shared_ptr<const RotationKernel>,
                             RotationKernelKeyHash>;
  return *cache;
}

}  // namespace

// The identity state: cosine 1, sine 0 and scale 1. The zero words name the pair (0, 0), which
// such a rotation leaves as it was, so rows pass through unchanged.
RotationDerivedState::RotationDerivedState(int dims, int krot)
    : cosTheta(mx::ones({krot, dims / 2}, mx::float32)),
      sinTheta(mx::zeros({krot, dims / 2}, mx::float32)),
      packedPairs(mx::zeros({krot, dims / 2}, mx::int32)),
      scalesFlat(mx::ones({dims}, mx::float32)) {}

RotationDerivedState::RotationDerivedState(mx::array c, mx::array s, mx::array p, mx::array sc)
    : cosTheta(std::move(c)),
      sinTheta(std::move(s)),
      packedPairs(std::move(p)),
      scalesFlat(std::move(sc)) {}

// Returns the text of the first broken rule, or nullopt. The order matters: groupSize is known to
// be at least 2 before dims is divided by it, so no modulus by zero can happen. dims 256 with
// groupSize 128 passes, dims 200 does not.
std::optional<std::string> rotationGeometryProblem(int dims, int groupSize, int krot) {
  if (krot < 1) return "krot must be >= 1 (got " + std::to_string(krot) + ")";
  if (groupSize < 2 || groupSize % 2 != 0)
    return "groupSize must be even and >= 2 (got " + std::to_string(groupSize) + ")";
  if (groupSize > kMaxRotationGroupSize)
    return "groupSize must be <= " + std::to_string(kMaxRotationGroupSize) + " (got " +
           std::to_string(groupSize) + ")";
  if (dims < groupSize || dims % groupSize != 0)
    return "dims must be a positive multiple of groupSize (got dims " + std::to_string(dims) +
           ", groupSize " + std::to_string(groupSize) + ")";
  return std::nullopt;
}

void requireRotationGeometry(int dims, int groupSize, int krot) {
  if (auto problem = rotationGeometryProblem(dims, groupSize, krot))
    throw std::invalid_argument(*problem);
}

// A row of pairs alternates i and j, with indices counted from the start of their group. Strided
// slices separate the two, and j moves to the upper 16 bits: 3, 5, 0, 2 becomes 327683 and 131072.
// The result is [krot, dims/2], the same layout as the angles.
mx::array packPairs(const mx::array& pairs, int groupSize) {
  const int krot = pairs.shape(0), dims = pairs.shape(1);
  auto grouped = mx::astype(mx::reshape(pairs, {krot, dims / groupSize, groupSize}), mx::int32);
  auto i = mx::slice(grouped, {0, 0, 0}, grouped.shape(), {1, 1, 2});
  auto j = mx::slice(grouped, {0, 0, 1}, grouped.shape(), {1, 1, 2});
  auto packed = mx::bitwise_or(i, mx::left_shift(j, mx::array(16, mx::int32)));
  return mx::reshape(packed, {krot, -1});
}

// Everything stays lazy until evaluated. The scales are flattened from [1, dims] because
// dispatchPairwiseRotation takes the width from their first axis.
RotationDerivedState deriveRotationState(const mx::array& theta, const mx::array& pairs,
                                         const mx::array& channelScales, int groupSize) {
  return RotationDerivedState(mx::cos(theta), mx::sin(theta), packPairs(pairs, groupSize),
                              mx::reshape(channelScales, {-1}));
}

RotationLaunch rotationLaunch(int batch, int dims, int groupSize) {
  // A single row gets a tile of its own size; otherwise four rows share one, and the last tile may
  // be partly filled.
  const int rows = batch < 2 ? 1 : 4;
  // At group size 128 each thread carries four channels and two pairs, so 32 threads cover 128
  // channels and 64 pairs. At other sizes a thread carries two channels and one pair.
  const int threads = groupSize == 128 ? 32 : groupSize / 2;
  // Rounds up. For batch 10, dims 256 and groupSize 128 this gives 4 rows per tile, 3 tiles, a
  // grid of {96, 2, 1} and threadgroups of {32, 1, 1}.
  const int tiles = (batch + rows - 1) / rows;
  return {rows, threads, {threads * tiles, dims / groupSize, 1}, {threads, 1, 1}};
}

// All four key fields go in, and the running hash is shifted into each step, so the position of a
// value counts: tile 1 with krot 4 does not simply mirror tile 4 with krot 1.
size_t RotationKernelKeyHash::operator()(const RotationKernelKey& k) const {
  size_t h = std::hash<int>()(k.tile);
  for (size_t v : {std::hash<int>()(k.groupSize), std::hash<int>()(k.krot),
                   std::hash<int>()(static_cast<int>(k.dtype.val()))})
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

RotationKernel::RotationKernel(RotationKernelKey key, std::string name, std::string source)
    : key_(key), name_(std::move(name)), source_(std::move(source)) {}

// The order is a contract: the call operator casts by index, the CPU loop reads by index, and
// dispatchPairwiseRotation lists its arrays the same way. The Metal sources refer to the inputs by
// these names.
const std::vector<std::string>& RotationKernel::inputNames() {
  static const std::vector<std::string> names = {"x",         "packed_pairs",   "cos_theta",
                                                 "sin_theta", "channel_scales", "params"};
  return names;
}

const std::vector<std::string>& RotationKernel::outputNames() {
  static const std::vector<std::string> names = {"out"};
  return names;
}

// Returns an unevaluated array, so the rotation runs when MLX evaluates it. The launch must belong
// to the same batch and width as the inputs, and its rowsPerTile must equal the key's tile,
// because the primitive takes the tile size from the key and the tile count from the launch.
mx::array RotationKernel::operator()(const std::vector<mx::array>& inputs,
                                     const RotationLaunch& launch) const {
  auto stream = mx::default_stream(mx::default_device());
  std::vector<mx::array> ready;
  ready.reserve(inputs.size());
  // Coefficients and scales are read as float32 whatever their stored type.
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto a = inputs[i];
    if (i >= 2 && i <= 4) a = mx::astype(a, mx::float32, stream);
    if (i == 1 || i == 5) a = mx::astype(a, mx::int32, stream);
    // The CPU loop computes offsets from row and width alone, so a transposed or strided view has
    // to become dense row-major first.
    ready.push_back(mx::contiguous(a, false, stream));
  }
  const auto& x = inputs[0];
  return mx::array(
      x.shape(), x.dtype(),
      std::make_shared<PairwiseRotationPrimitive>(stream, key_.tile, key_.groupSize, key_.krot,
                                                  launch.tiles(), launch.grid[1]),
      std::move(ready));
}

// The lock covers lookup, source building and insertion, so threads that ask for the same key at
// once share one kernel.
std::shared_ptr<const RotationKernel> getRotationKernel(int tile, int groupSize, int krot,
                                                        mx::Dtype dtype) {
  std::lock_guard lock(kernelCacheLock());
  RotationKernelKey key{tile, groupSize, krot, dtype};
  auto& cache = kernelCache();
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  const auto names = typeNames(dtype);
  std::string name, source;
  // Group size 128 has its own source and needs no size in its name. The generic name includes it,
  // as in paro_rotate_generic_r4_g64_k8_half, so that sources with different constants get
  // different names.
  if (groupSize == 128) {
    name =
        "paro_rotate_r" + std::to_string(tile) + "_k" + std::to_string(krot) + "_" + names.scalar;
    source = simdgroupMetalSource(tile, krot, names.scalar, names.vector);
  } else {
    name = "paro_rotate_generic_r" + std::to_string(tile) + "_g" + std::to_string(groupSize) +
           "_k" + std::to_string(krot) + "_" + names.scalar;
    source = genericMetalSource(tile, groupSize, krot, names.scalar);
  }
  auto kernel = std::make_shared<const RotationKernel>(key, std::move(name), std::move(source));
  cache.emplace(key, kernel);
  return kernel;
}

size_t rotationKernelCacheSize() {
  std::lock_guard lock(kernelCacheLock());
  return kernelCache().size();
}

mx::array dispatchPairwiseRotation(const mx::array& x, const RotationDerivedState& state,
                                   int groupSize, int krot) {
  if (x.ndim() != 2) throw std::invalid_argument("pairwise rotation takes [batch, dims] inputs");
  const int batch = x.shape(0);
  // An empty batch comes back before any width or geometry check and never reaches the kernel
  // cache.
  if (batch == 0) return x;
  // The width comes from the derived state, and x is then held to it, not the other way round.
  const int dims = state.scalesFlat.shape(0);
  requireRotationGeometry(dims, groupSize, krot);
  if (x.shape(1) != dims)
    throw std::invalid_argument("pairwise rotation of width " + std::to_string(dims) +
                                " got rows of width " + std::to_string(x.shape(1)));
  // The kernel walks these arrays by krot and dims alone.
  const mx::Shape coefficients{krot, dims / 2};
  if (state.cosTheta.shape() != coefficients || state.sinTheta.shape() != coefficients ||
      state.packedPairs.shape() != coefficients)
    throw std::invalid_argument("pairwise rotation state does not match krot " +
                                std::to_string(krot) + " and width " + std::to_string(dims));
  // The product is formed in 64 bits so that the test itself cannot overflow: 65536 rows of 32768
  // channels make 2147483648, one more than INT_MAX, and are refused.
  if (static_cast<int64_t>(batch) * dims > INT_MAX)
    throw std::invalid_argument("pairwise rotation input exceeds 32-bit sizes");
  // The sources and the CPU loop pick these up by position: batch first, then width, with the
  // group size at index 3.
  auto params = mx::array({batch, dims, krot, groupSize}, {4}, mx::int32);
  const auto launch = rotationLaunch(batch, dims, groupSize);
  auto kernel = getRotationKernel(launch.rowsPerTile, groupSize, krot, x.dtype());
  return (*kernel)({x, state.packedPairs, state.cosTheta, state.sinTheta, state.scalesFlat, params},
                   launch);
}

// Kernel body for groups of 128 channels. Lane l loads channels 4l to 4l+3 and pairs l and l+32,
// so lane 5 has channels 20 to 23 and pairs 5 and 37. Lanes rotate at the same time in the shared
// buffer, so the pairs of a round must have no channel in common; the barrier after each round
// lets the next one see its results. A SIMD-group barrier suffices only while the 32 lanes form
// one SIMD group.
std::string simdgroupMetalSource(int rowsPerTile, int krot, const std::string& t,
                                 const std::string& t4) {
  // Written into the source as constants because the local and threadgroup arrays need sizes fixed
  // at compile time.
  const std::string R = std::to_string(rowsPerTile), K = std::to_string(krot);
  return "constexpr int ROWS_PER_TILE = " + R +
         ";\n"
         "constexpr int KROT = " +
         K +
         ";\n"
         "const int batch_size = params[0];\n"
         "const int hidden_size = params[1];\n"
         "const int group_size = params[3];\n"
         "const uint lane = thread_position_in_threadgroup.x;\n"
         "const uint tile = threadgroup_position_in_grid.x;\n"
         "const uint group = threadgroup_position_in_grid.y;\n"
         "threadgroup float buf[ROWS_PER_TILE * 128];\n"
         "float cs[KROT][2]; float sn[KROT][2]; int pr[KROT][2];\n"
         "for (int k = 0; k < KROT; ++k) {\n"
         "  for (int u = 0; u < 2; ++u) {\n"
         "    int idx = k * (hidden_size / 2) + group * (group_size / 2) + lane + 32 * u;\n"
         "    cs[k][u] = float(cos_theta[idx]); sn[k][u] = float(sin_theta[idx]);\n"
         "    pr[k][u] = packed_pairs[idx];\n"
         "  }\n"
         "}\n"
         "float4 sc = float4(channel_scales[group * group_size + 4 * lane],\n"
         "                   channel_scales[group * group_size + 4 * lane + 1],\n"
         "                   channel_scales[group * group_size + 4 * lane + 2],\n"
         "                   channel_scales[group * group_size + 4 * lane + 3]);\n"
         "for (int r = 0; r < ROWS_PER_TILE; ++r) {\n"
         "  int row = tile * ROWS_PER_TILE + r;\n"
         "  if (row >= batch_size) break;\n"
         "  " +
         t4 + " v = *((device const " + t4 +
         "*)(x + row * hidden_size + group * group_size + 4 * lane));\n"
         "  float4 f = float4(v) * sc;\n"
         "  for (int c = 0; c < 4; ++c) buf[r * 128 + 4 * lane + c] = f[c];\n"
         "}\n"
         "simdgroup_barrier(mem_flags::mem_threadgroup);\n"
         "for (int k = 0; k < KROT; ++k) {\n"
         "  for (int u = 0; u < 2; ++u) {\n"
         "    int i = pr[k][u] & 0xFFFF; int j = pr[k][u] >> 16;\n"
         "    float c = cs[k][u]; float s = sn[k][u];\n"
         "    for (int m = 0; m < ROWS_PER_TILE; ++m) {\n"
         "      float a = buf[m * 128 + i]; float b = buf[m * 128 + j];\n"
         "      buf[m * 128 + i] = a * c + b * s;\n"
         "      buf[m * 128 + j] = b * c - a * s;\n"
         "    }\n"
         "  }\n"
         "  simdgroup_barrier(mem_flags::mem_threadgroup);\n"
         "}\n"
         "for (int r = 0; r < ROWS_PER_TILE; ++r) {\n"
         "  int row = tile * ROWS_PER_TILE + r;\n"
         "  if (row >= batch_size) break;\n"
         "  " +
         t4 + " v = " + t4 + "(" + t + "(buf[r * 128 + 4 * lane]), " + t +
         "(buf[r * 128 + 4 * lane + 1]),\n"
         "              " +
         t + "(buf[r * 128 + 4 * lane + 2]), " + t +
         "(buf[r * 128 + 4 * lane + 3]));\n"
         "  *((device " +
         t4 +
         "*)(out + row * hidden_size + group * group_size + 4 * lane)) = v;\n"
         "}\n";
}

// Kernel body for the other group sizes, with half as many threads as channels. Thread t loads
// channels t and t + GROUP_SIZE/2 and rotates pair t: at group size 64, thread 3 has channels 3
// and 35. The buffer keeps a channel's rows next to each other, unlike the 128 variant. Barriers
// span the whole threadgroup, as its threads may belong to several SIMD groups, and again a
// round's pairs must not overlap.
std::string genericMetalSource(int rowsPerTile, int groupSize, int krot, const std::string& t) {
  const std::string R = std::to_string(rowsPerTile), G = std::to_string(groupSize),
                    K = std::to_string(krot);
  return "constexpr int ROWS_PER_TILE = " + R +
         ";\n"
         "constexpr int GROUP_SIZE = " +
         G +
         ";\n"
         "constexpr int KROT = " +
         K +
         ";\n"
         "const int batch_size = params[0];\n"
         "const int hidden_size = params[1];\n"
         "const uint t = thread_position_in_threadgroup.x;\n"
         "const uint tile = threadgroup_position_in_grid.x;\n"
         "const uint group = threadgroup_position_in_grid.y;\n"
         "threadgroup float buf[GROUP_SIZE * ROWS_PER_TILE];\n"
         "float cs[KROT]; float sn[KROT]; int pr[KROT];\n"
         "for (int k = 0; k < KROT; ++k) {\n"
         "  int idx = k * (hidden_size / 2) + group * (GROUP_SIZE / 2) + t;\n"
         "  cs[k] = float(cos_theta[idx]); sn[k] = float(sin_theta[idx]); pr[k] = "
         "packed_pairs[idx];\n"
         "}\n"
         "const int base = group * GROUP_SIZE;\n"
         "const int ch_lo = base + t;\n"
         "const int ch_hi = ch_lo + GROUP_SIZE / 2;\n"
         "const float scale_lo = float(channel_scales[ch_lo]);\n"
         "const float scale_hi = float(channel_scales[ch_hi]);\n"
         "for (int r = 0; r < ROWS_PER_TILE; ++r) {\n"
         "  int row = tile * ROWS_PER_TILE + r;\n"
         "  if (row >= batch_size) break;\n"
         "  buf[(ch_lo - base) * ROWS_PER_TILE + r] = float(x[row * hidden_size + ch_lo]) * "
         "scale_lo;\n"
         "  buf[(ch_hi - base) * ROWS_PER_TILE + r] = float(x[row * hidden_size + ch_hi]) * "
         "scale_hi;\n"
         "}\n"
         "threadgroup_barrier(mem_flags::mem_threadgroup);\n"
         "for (int k = 0; k < KROT; ++k) {\n"
         "  int i = pr[k] & 0xFFFF; int j = pr[k] >> 16;\n"
         "  float c = cs[k]; float s = sn[k];\n"
         "  for (int m = 0; m < ROWS_PER_TILE; ++m) {\n"
         "    float a = buf[i * ROWS_PER_TILE + m]; float b = buf[j * ROWS_PER_TILE + m];\n"
         "    buf[i * ROWS_PER_TILE + m] = a * c + b * s;\n"
         "    buf[j * ROWS_PER_TILE + m] = b * c - a * s;\n"
         "  }\n"
         "  threadgroup_barrier(mem_flags::mem_threadgroup);\n"
         "}\n"
         "for (int r = 0; r < ROWS_PER_TILE; ++r) {\n"
         "  int row = tile * ROWS_PER_TILE + r;\n"
         "  if (row >= batch_size) break;\n"
         "  out[row * hidden_size + ch_lo] = " +
         t +
         "(buf[(ch_lo - base) * ROWS_PER_TILE + r]);\n"
         "  out[row * hidden_size + ch_hi] = " +
         t +
         "(buf[(ch_hi - base) * ROWS_PER_TILE + r]);\n"
         "}\n";
}

// Member initialisers run before the geometry check in the body, so negative sizes are clamped to
// 0 there and the caller gets the check's message rather than an array error. There is one angle
// per pair, [krot, dims/2], and two indices per pair, [krot, dims]. Until a state is derived,
// rotate returns its rows unchanged.
PairwiseRotation::PairwiseRotation(int dims, int gs, int krot)
    : theta(mx::zeros({std::max(krot, 0), std::max(dims, 0) / 2}, mx::float32)),
      pairs(mx::zeros({std::max(krot, 0), std::max(dims, 0)}, mx::int16)),
      channelScales(mx::ones({1, std::max(dims, 0)}, mx::float32)),
      groupSize(gs),
      state_(std::max(dims, 0), std::max(krot, 0)) {
  requireRotationGeometry(dims, gs, krot);
  // These names have to match the endings that remapSharedMoERotations writes into the weight map.
  registerParameter("theta", theta);
  registerParameter("pairs", pairs);
  registerParameter("channel_scales", channelScales);
  freeze(true);
}

// Call this after the parameters are loaded or replaced. The returned handles share their graph
// nodes with state_, so evaluating them also computes the state that rotate reads.
std::vector<mx::array> PairwiseRotation::prepareDerivedRotationState() {
  state_ = deriveRotationState(theta, pairs, channelScales, groupSize);
  return {state_.cosTheta, state_.sinTheta, state_.packedPairs, state_.scalesFlat};
}

// Leading axes are folded into one batch and restored afterwards: [2, 5, 256] runs as [10, 256].
// krot is read from theta while the coefficients come from state_, so a theta with another number
// of rounds is refused by the shape check until the state is derived again.
mx::array PairwiseRotation::rotate(const mx::array& x) const {
  const auto shape = x.shape();
  const int dims = state_.scalesFlat.shape(0);
  auto y = dispatchPairwiseRotation(mx::reshape(x, {-1, dims}), state_, groupSize, theta.shape(0));
  return mx::reshape(y, shape);
}

}  // namespace corlith::paro

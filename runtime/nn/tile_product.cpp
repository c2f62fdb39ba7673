#include "runtime/nn/tile_product.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "runtime/nn/cpu_features.h"
#include "runtime/nn/thread_pool.h"
#include "runtime/nn/tile_product_isa.h"

namespace corlith::nn {

namespace {

using detail::tileInputs;
using detail::tileWeights;

// Weight rows per pool task: six passes of the inner loop.
constexpr std::size_t blockWeights = 6 * tileWeights;

void tileKernelScalar(const float* x, std::size_t depth, const float* w, std::size_t ldw,
                      std::size_t weights, std::size_t /*inputs*/, float* tile,
                      const float* /*prefetch*/) {
  for (std::size_t j = 0; j < weights; ++j) {
    float* t = tile + j * tileInputs;
    std::fill(t, t + tileInputs, 0.0f);
    for (std::size_t k = 0; k < depth; ++k) {
      const float wv = w[j * ldw + k];
      for (std::size_t i = 0; i < tileInputs; ++i) t[i] += wv * x[k * tileInputs + i];
    }
  }
}

using TileKernel = void (*)(const float*, std::size_t, const float*, std::size_t, std::size_t,
                            std::size_t, float*, const float*);

// Up to this many input rows a product runs on sums in lanes of k (fewInputsKernelAvx512): a
// tile's lanes of inputs would be partly empty (16 for up to 16 inputs, where its kernel also
// loads a broadcast weight for every multiply-add; 32 from 17 on). 20 inputs in sums in lanes
// still beat 32 lanes of the tile at one thread (4-bit weights, 1536 × 576: 0.92-1.17 against
// 1.22-1.44 ms; 576 × 1536: 0.80-0.83 against 0.88-0.92); at 24, 576 × 1536 lost (0.94-1.03
// against 0.87-0.97), its input rows 1,536 long read from L2 for every block of weights.
// On AVX2 (Zen 3, weights from memory) the sums in lanes win up to 20 as well: plain half rows
// read in place, 3072 × 576 at 8 threads 0.48-0.49 against 0.50-0.52 ms and 576 × 1536
// 0.33-0.34 against 0.40-0.41; 4-bit rows, 13 inputs, 1.25-1.30 against 1.67-1.81 ms at one
// thread, 0.25 against 0.39 at 8 (576 × 1536); 20 inputs 1.59-1.67 against 1.76-1.94; 8-bit
// rows alike. Plain rows lost at 24 (one thread, 1.76-1.85 against 1.54-1.65 ms).
constexpr std::size_t fewInputsLimit = 20;
// Weight rows per pool task there: the blocks are short, and a narrow projection still splits
// into a few for every thread.
constexpr std::size_t fewInputsBlock = 16;
// Weight rows unpacked at a time within a block: four rows 576 deep (9 KiB) stay in L1 while
// the input rows pass them; the block's 16 (36 KiB) did not, and the products of 9 rows took
// 8-10 % longer.
constexpr std::size_t fewInputsGroup = 4;

// One sum of fewInputsKernelAvx512, in its order: 16 partial sums over k, then folded in halves.
float fewInputsSum(const float* x, const float* w, std::size_t depth) {
  constexpr std::size_t lanes = detail::fewInputsLanes;
  float a[lanes] = {};
  for (std::size_t k = 0; k < depth; ++k) a[k % lanes] = std::fma(x[k], w[k], a[k % lanes]);
  for (std::size_t width = lanes / 2; width > 0; width /= 2)
    for (std::size_t l = 0; l < width; ++l) a[l] += a[l + width];
  return a[0];
}

void fewInputsKernelScalar(const float* x, std::size_t ldx, std::size_t inputs, const float* w,
                           std::size_t ldw, std::size_t weights, std::size_t depth, float* out,
                           std::size_t ldo, bool add) {
  for (std::size_t m = 0; m < inputs; ++m)
    for (std::size_t j = 0; j < weights; ++j) {
      const float sum = fewInputsSum(x + m * ldx, w + j * ldw, depth);
      out[m * ldo + j] = add ? out[m * ldo + j] + sum : sum;
    }
}

using FewInputsKernel = void (*)(const float*, std::size_t, std::size_t, const float*, std::size_t,
                                 std::size_t, std::size_t, float*, std::size_t, bool);

FewInputsKernel fewInputsKernelFor(KernelPath path) {
  switch (path) {
    case KernelPath::avx512:
      return detail::fewInputsKernelAvx512;
    case KernelPath::avx2:
      return detail::fewInputsKernelAvx2;
    case KernelPath::scalar:
      break;
  }
  return fewInputsKernelScalar;
}

TileKernel kernelFor(KernelPath path) {
  switch (path) {
    case KernelPath::avx512:
      return detail::tileKernelAvx512;
    case KernelPath::avx2:
      return detail::tileKernelAvx2;
    case KernelPath::scalar:
      break;
  }
  return tileKernelScalar;
}

struct AlignedFree {
  void operator()(float* p) const { std::free(p); }
};

using AlignedFloats = std::unique_ptr<float, AlignedFree>;

AlignedFloats alignedFloats(std::size_t n) {
  return AlignedFloats(static_cast<float*>(std::aligned_alloc(64, (n * 4 + 63) / 64 * 64)));
}

// A thread's unpacked weight rows, grown as needed.
float* threadRows(std::size_t floats) {
  thread_local AlignedFloats buffer;
  thread_local std::size_t size = 0;
  if (size < floats) {
    buffer = alignedFloats(floats);
    size = floats;
  }
  return buffer.get();
}

// The packed inputs of a product, kept per calling thread and grown as needed. A 512-row prompt's
// inputs to a projection of K = 8192 are 16 MiB, read again for every block of weight rows:
// on 4 KiB pages that is beyond the TLB's reach, and a fresh buffer faults every page in again
// for each product. From 1 MiB on the buffer is on 2 MiB pages where the kernel allows it.
float* packedInputs(std::size_t floats) {
  thread_local AlignedFloats buffer;
  thread_local std::size_t size = 0;
  if (size < floats) {
    std::size_t bytes = (floats * 4 + 63) / 64 * 64;
    constexpr std::size_t hugePage = std::size_t{2} << 20;
    const bool huge = bytes >= (std::size_t{1} << 20);
    if (huge) bytes = (bytes + hugePage - 1) / hugePage * hugePage;
    buffer.reset();
    buffer = AlignedFloats(static_cast<float*>(std::aligned_alloc(huge ? hugePage : 64, bytes)));
    if (huge) madvise(buffer.get(), bytes, MADV_HUGEPAGE);
    size = bytes / 4;
  }
  return buffer.get();
}

// A slice of K whose weight rows and packed inputs stay in a core's L2 cache: a block of 32
// inputs 256 KiB deep, read again for every pass of three weight rows (at 4096, 512 KiB, it
// came from L3: 512- and 128-row products with K = 8192 ran 7 % slower).
std::size_t depthSlice(std::size_t K, std::size_t alignment) {
  constexpr std::size_t target = 2048;
  if (K <= target + target / 4) return K;
  std::size_t slice = std::max<std::size_t>(alignment, target / alignment * alignment);
  return std::min(slice, K);
}

// The blocks of `rows` weight rows of several products, one product after another, numbered
// from 0: which product a block is in, its first weight row and how many rows it has.
class WeightBlocks {
 public:
  WeightBlocks(const TiledProduct* products, std::size_t count, std::size_t rows)
      : products_(products), rows_(rows), start_(count + 1, 0) {
    for (std::size_t i = 0; i < count; ++i)
      start_[i + 1] = start_[i] + (products[i].N + rows - 1) / rows;
  }
  std::size_t count() const { return start_.back(); }
  struct Block {
    const TiledProduct& product;
    std::size_t firstRow, rows;
  };
  Block operator[](std::size_t block) const {
    const std::size_t i = static_cast<std::size_t>(
        std::upper_bound(start_.begin(), start_.end(), block) - start_.begin() - 1);
    const std::size_t n0 = (block - start_[i]) * rows_;
    return {products_[i], n0, std::min(rows_, products_[i].N - n0)};
  }

 private:
  const TiledProduct* products_;
  std::size_t rows_;
  std::vector<std::size_t> start_;
};

// runTiledProducts for a few input rows: read in place, no packing; each task unpacks a short
// block of weight rows a slice of K at a time and sums it with every input row of its product
// (plain rows on AVX2: read where they lie, widened as they are read).
void runFewInputs(const TiledProduct* products, std::size_t count, KernelPath path) {
  const FewInputsKernel kernel = fewInputsKernelFor(path);
  const TiledProduct& first = products[0];
  const std::size_t K = first.K;
  const std::size_t slice = depthSlice(K, std::max<std::size_t>(first.columnAlignment, 1));
  const std::size_t slices = (K + slice - 1) / slice;
  const WeightBlocks blocks(products, count, fewInputsBlock);
  if (blocks.count() == 0) return;
  parallelForEach(blocks.count(), [&](std::size_t begin, std::size_t end) {
    float* rows = threadRows(fewInputsGroup * slice);
    for (std::size_t block = begin; block < end; ++block) {
      const auto [p, n0, weightCount] = blocks[block];
      for (std::size_t s = 0; s < slices; ++s) {
        const std::size_t k0 = s * slice, depth = std::min(slice, K - k0);
        // Plain rows straight from where they lie: a copy first costs a store and a load a
        // weight, and at one thread half the product's time.
        if (p.plainRows && path == KernelPath::avx2) {
          detail::fewInputsInPlaceAvx2(p.x + k0, p.ldx, p.M, p.plainRows, p.plainElement,
                                       n0 * K + k0, K, weightCount, depth, p.out + n0, p.ldo,
                                       s != 0);
          continue;
        }
        // A few weight rows at a time, which stay in L1 while every input row passes them.
        for (std::size_t j = 0; j < weightCount; j += fewInputsGroup) {
          const std::size_t group = std::min(fewInputsGroup, weightCount - j);
          p.weightRows(p.context, n0 + j, group, k0, depth, rows, depth);
          kernel(p.x + k0, p.ldx, p.M, rows, depth, group, depth, p.out + n0 + j, p.ldo, s != 0);
        }
      }
    }
  });
}

// One product's input rows as the tile kernel reads them: blocks of 32 rows side by side per
// line of k (zero rows past M), a slice of K after another.
struct PackedInput {
  const float* x;
  std::size_t ldx, M, blocks;
  float* packed;
  float* block(std::size_t s, std::size_t b, std::size_t slice, std::size_t K) const {
    return packed + s * slice * tileInputs * blocks +
           b * std::min(slice, K - s * slice) * tileInputs;
  }
};

// The row stride of a block's unpacked weight rows: an odd number of cache lines. The kernel
// reads twelve rows side by side, and at a depth of 2,048 rows 8 KiB apart all fall in one L1
// set, which holds eight lines (12 rows there ran 4-7 % slower than 8; padded, 8-10 % faster).
std::size_t unpackedStride(std::size_t depth) {
  constexpr std::size_t line = 16;
  const std::size_t lines = (depth + line - 1) / line;
  return (lines % 2 == 0 ? lines + 1 : lines) * line;
}

// This core's L2 cache in bytes (1 MiB where the system does not say).
std::size_t l2Bytes() {
  static const std::size_t bytes = [] {
    const long reported = sysconf(_SC_LEVEL2_CACHE_SIZE);
    return reported > 0 ? static_cast<std::size_t>(reported) : std::size_t{1} << 20;
  }();
  return bytes;
}

// The tile route of runTiledProducts and runSeparateTiledProducts: product i reads
// inputs[ownInputs ? i : 0]. Every product has more rows than fewInputsLimit.
void runTiles(const TiledProduct* products, std::size_t count, bool ownInputs, KernelPath path) {
  const TiledProduct& first = products[0];
  const std::size_t K = first.K;
  const TileKernel kernel = kernelFor(path);
  // Weight rows per kernel call: the AVX2 kernel takes a whole block, running every row over a
  // stretch of k before the next.
  const std::size_t callWeights = path == KernelPath::avx2     ? blockWeights
                                  : path == KernelPath::avx512 ? detail::tileWeightsAvx512
                                                               : tileWeights;
  const std::size_t slice = depthSlice(K, std::max<std::size_t>(first.columnAlignment, 1));
  const std::size_t slices = (K + slice - 1) / slice;

  // The inputs once, 32 rows side by side per line of k: the inner loop then reads the weights
  // as they are unpacked, one row after another.
  std::vector<PackedInput> inputs;
  std::size_t floats = 0;
  for (std::size_t i = 0; i < (ownInputs ? count : 1); ++i) {
    const TiledProduct& p = products[i];
    inputs.push_back({p.x, p.ldx, p.M, (p.M + tileInputs - 1) / tileInputs, nullptr});
    floats += inputs.back().blocks * tileInputs * K;
  }
  float* packed = packedInputs(floats);
  for (PackedInput& in : inputs) {
    in.packed = packed;
    packed += in.blocks * tileInputs * K;
  }
  // In pieces of 128 lines, so every thread packs: a 128-row prompt's 4 input blocks were 4
  // units, 30 µs of 8 threads' time before each product.
  constexpr std::size_t packLines = 128;
  const std::size_t pieces = (slice + packLines - 1) / packLines;
  std::vector<std::size_t> packStart(inputs.size() + 1, 0);
  for (std::size_t i = 0; i < inputs.size(); ++i)
    packStart[i + 1] = packStart[i] + slices * inputs[i].blocks * pieces;
  parallelFor(packStart.back(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t task = begin; task < end; ++task) {
      const std::size_t i = static_cast<std::size_t>(
          std::upper_bound(packStart.begin(), packStart.end(), task) - packStart.begin() - 1);
      const PackedInput& in = inputs[i];
      const std::size_t t = task - packStart[i];
      const std::size_t s = t / (in.blocks * pieces), b = t / pieces % in.blocks;
      const std::size_t sliceStart = s * slice, sliceDepth = std::min(slice, K - sliceStart);
      const std::size_t piece = (t % pieces) * packLines;
      if (piece >= sliceDepth) continue;
      const std::size_t k0 = sliceStart + piece, depth = std::min(packLines, sliceDepth - piece);
      const std::size_t m0 = b * tileInputs, rows = std::min(tileInputs, in.M - m0);
      float* line = in.block(s, b, slice, K) + piece * tileInputs;
      if (path != KernelPath::scalar) {
        detail::packInputsAvx2(in.x + m0 * in.ldx + k0, in.ldx, rows, depth, line);
        continue;
      }
      for (std::size_t k = 0; k < depth; ++k, line += tileInputs) {
        for (std::size_t r = 0; r < rows; ++r) line[r] = in.x[(m0 + r) * in.ldx + k0 + k];
        std::fill(line + rows, line + tileInputs, 0.0f);
      }
    }
  });

  // Each product's blocks of weight rows, one product after another.
  const WeightBlocks blocks(products, count, blockWeights);
  const std::size_t weightBlocks = blocks.count();
  if (weightBlocks == 0) return;
  // Few weight blocks (a narrow projection): the inputs are split too, each part unpacking the
  // block again, so every thread has work.
  std::size_t fewestBlocks = inputs[0].blocks;
  for (const PackedInput& in : inputs) fewestBlocks = std::min(fewestBlocks, in.blocks);
  const std::size_t threads = static_cast<std::size_t>(cpuThreadCount());
  const std::size_t parts = std::clamp<std::size_t>((4 * threads + weightBlocks - 1) / weightBlocks,
                                                    1, std::max<std::size_t>(1, fewestBlocks / 2));
  parallelForEach(weightBlocks * parts, [&](std::size_t begin, std::size_t end) {
    float* rows = threadRows(blockWeights * unpackedStride(slice));
    alignas(64) float tile[blockWeights * tileInputs];
    for (std::size_t t = begin; t < end; ++t) {
      const auto [p, n0, weightCount] = blocks[t / parts];
      const PackedInput& in = inputs[ownInputs ? static_cast<std::size_t>(&p - products) : 0];
      const std::size_t blocksPerPart = (in.blocks + parts - 1) / parts;
      const std::size_t bBegin = (t % parts) * blocksPerPart;
      const std::size_t bEnd = std::min(in.blocks, bBegin + blocksPerPart);
      if (bBegin >= bEnd) continue;
      for (std::size_t s = 0; s < slices; ++s) {
        const std::size_t k0 = s * slice, depth = std::min(slice, K - k0);
        const std::size_t ld = unpackedStride(depth);
        p.weightRows(p.context, n0, weightCount, k0, depth, rows, ld);
        // A slice's inputs past L2 come from L3 in a block's first pass, which then waits on
        // them (a 512-row prompt, K = 2,048: 4 MiB); the second and third passes bring the
        // next block into L2, half each. Inputs that stay in L2 gain nothing by it.
        const bool prefetchInputs = in.blocks * depth * tileInputs * sizeof(float) > l2Bytes();
        for (std::size_t b = bBegin; b < bEnd; ++b) {
          const std::size_t m0 = b * tileInputs, inputCount = std::min(tileInputs, in.M - m0);
          const float* next =
              prefetchInputs && b + 1 < bEnd ? in.block(s, b + 1, slice, K) : nullptr;
          for (std::size_t j0 = 0, pass = 0; j0 < weightCount; j0 += callWeights, ++pass) {
            const std::size_t weights = std::min(callWeights, weightCount - j0);
            const float* ahead = next && (pass == 1 || pass == 2)
                                     ? next + (pass - 1) * depth * (tileInputs / 2)
                                     : nullptr;
            kernel(in.block(s, b, slice, K), depth, rows + j0 * ld, ld, weights, inputCount, tile,
                   ahead);
            // The tile's rows are weights; the output's are inputs. Copied one float at a time,
            // that was a tenth of a block's time beside the AVX-512 kernel.
            float* const o = p.out + m0 * p.ldo + n0 + j0;
            if (path == KernelPath::avx512) {
              for (std::size_t j = 0; j < weights; j += tileWeights)
                detail::storeTileAvx512(tile + j * tileInputs, std::min(tileWeights, weights - j),
                                        inputCount, o + j, p.ldo, s != 0);
              continue;
            }
            if (path == KernelPath::avx2) {
              detail::storeTileAvx2(tile, weights, inputCount, o, p.ldo, s != 0);
              continue;
            }
            for (std::size_t r = 0; r < inputCount; ++r) {
              float* row = o + r * p.ldo;
              if (s == 0) {
                for (std::size_t j = 0; j < weights; ++j) row[j] = tile[j * tileInputs + r];
              } else {
                for (std::size_t j = 0; j < weights; ++j) row[j] += tile[j * tileInputs + r];
              }
            }
          }
        }
      }
    }
  });
}

// Products with no depth: zero outputs.
void zeroOutputs(const TiledProduct* products, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t m = 0; m < products[i].M; ++m)
      std::fill(products[i].out + m * products[i].ldo,
                products[i].out + m * products[i].ldo + products[i].N, 0.0f);
}

}  // namespace

bool tiledProductAvailable() { return kernelPath() != KernelPath::scalar; }

namespace {
bool floatPrefillOnSgemm() {
  const char* text = std::getenv("CORLITH_FLOAT_PREFILL");
  return text && std::string_view(text) == "sgemm";
}
}  // namespace

bool tiledProductForFloatRows() {
  static const bool allowed = cpuThreadCount() > 1 && !floatPrefillOnSgemm();
  return allowed && tiledProductAvailable();
}

bool tiledProductForHalfRows() {
  static const bool allowed = !floatPrefillOnSgemm();
  return allowed && tiledProductAvailable();
}

void runTiledProduct(const TiledProduct& p) { runTiledProduct(p, kernelPath()); }

void runTiledProduct(const TiledProduct& p, KernelPath path) { runTiledProducts(&p, 1, path); }

void runTiledProducts(const TiledProduct* products, std::size_t count) {
  runTiledProducts(products, count, kernelPath());
}

void runTiledProducts(const TiledProduct* products, std::size_t count, KernelPath path) {
  if (count == 0) return;
  const TiledProduct& first = products[0];
  for (std::size_t i = 1; i < count; ++i) {
    const TiledProduct& p = products[i];
    if (p.x != first.x || p.ldx != first.ldx || p.M != first.M || p.K != first.K ||
        p.columnAlignment != first.columnAlignment)
      throw std::invalid_argument("runTiledProducts: the products do not share their input");
  }
  if (first.M == 0) return;
  if (first.K == 0) return zeroOutputs(products, count);
  if (first.M <= fewInputsLimit) return runFewInputs(products, count, path);
  runTiles(products, count, false, path);
}

void runSeparateTiledProducts(const TiledProduct* products, std::size_t count) {
  runSeparateTiledProducts(products, count, kernelPath());
}

void runSeparateTiledProducts(const TiledProduct* products, std::size_t count, KernelPath path) {
  if (count == 0) return;
  const TiledProduct& first = products[0];
  for (std::size_t i = 1; i < count; ++i)
    if (products[i].K != first.K || products[i].columnAlignment != first.columnAlignment)
      throw std::invalid_argument("runSeparateTiledProducts: the products differ in depth");
  if (first.K == 0) return zeroOutputs(products, count);
  // Each product takes the route it would alone: few rows in place, more on tiles.
  std::vector<TiledProduct> few, tiled;
  for (std::size_t i = 0; i < count; ++i) {
    if (products[i].M == 0) continue;
    (products[i].M <= fewInputsLimit ? few : tiled).push_back(products[i]);
  }
  if (!few.empty()) runFewInputs(few.data(), few.size(), path);
  if (!tiled.empty()) runTiles(tiled.data(), tiled.size(), true, path);
}

void copyFloatWeightRows(const void* context, std::size_t firstRow, std::size_t rows,
                         std::size_t firstColumn, std::size_t columns, float* out,
                         std::size_t ldOut) {
  const auto& w = *static_cast<const FloatWeightRows*>(context);
  for (std::size_t r = 0; r < rows; ++r)
    std::copy_n(w.w + (firstRow + r) * w.K + firstColumn, columns, out + r * ldOut);
}

}  // namespace corlith::nn

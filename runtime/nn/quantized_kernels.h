// Our CPU kernels for products with quantized weights, on raw memory (no MLX here; the MLX
// primitive in quantized_matmul.cpp calls them). Weights are in MLX's packing: a row of `length`
// values takes length·bits/8 bytes, values stored low bits first as one little-endian bit stream
// (for 3, 5 and 6 bits a value may straddle bytes); each group of `groupSize` values along the
// row has one scale (and for "affine" one bias): w = scale·q + bias. "mxfp4"/"nvfp4" values are
// FP4 E2M1 codes, "mxfp8" values FP8 E4M3; their scales are E8M0 (mx) or E4M3 (nv) bytes.
//
// Paths: `scalar` always exists and computes in float32 what dequantize-then-matmul computes.
// `avx2` and `avx512` vectorise the same float work, and for 4- and 8-bit affine weights in
// products with a few rows they round the activations per weight group to int16 and use
// integer dot products (vpmaddwd; VNNI's vpdpwssd where the CPU has it), several times less work
// per weight than widening every weight to float. That adds the activation rounding error, at most
// half a step (max |x| / 32767) per value: relative errors around 1e-5, where int8 activations
// would give around 1e-2 and let a prefill and the decode steps after it disagree visibly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/nn/cpu_features.h"

namespace corlith::nn {

struct RoundedRows;

enum class QuantizedMode { affine, mxfp4, mxfp8, nvfp4 };
enum class ScaleType { float32, float16, bfloat16, e8m0, e4m3 };

struct QuantizedFormat {
  QuantizedMode mode = QuantizedMode::affine;
  int bits = 4;
  int groupSize = 64;
  ScaleType scaleType = ScaleType::float32;  // biases (affine only) have the same type
};

// A batch of products out[i] = X_i · W_i (transposed: X_i · W_iᵀ), i < batches.
// X_i is the [M, K] float32 matrix at x + xOffsets[i] floats, inside the row-contiguous block
// x of all X matrices; out holds the [M, N] float32 results one after another. W_i's packed rows
// start at w + wOffsets[i] bytes, its scales and biases at scaleOffsets[i] / biasOffsets[i]
// elements, each matrix with its rows one after another. A null offset array means the
// matrices follow one another. transpose: W is [N, K] quantized along K; otherwise [K, N]
// quantized along N.
struct QuantizedProduct {
  const float* x = nullptr;
  const std::uint8_t* w = nullptr;
  const void* scales = nullptr;
  const void* biases = nullptr;  // affine only
  float* out = nullptr;
  int M = 0, N = 0, K = 0;
  bool transpose = true;
  QuantizedFormat format;
  bool roundActivations = true;  // false: float32 activations on every path
  std::size_t batches = 1;
  const std::int64_t* xOffsets = nullptr;
  const std::int64_t* wOffsets = nullptr;
  const std::int64_t* scaleOffsets = nullptr;
  const std::int64_t* biasOffsets = nullptr;
  // Where set (both), row m of batch i's output starts at out + outOffsets[i] +
  // m · outRowStrides[i] (in floats), else at out + (i · M + m) · N.
  const std::int64_t* outOffsets = nullptr;
  const std::int64_t* outRowStrides = nullptr;
  // Called once for every run of final output rows [row, row + rows) of batch i (all M input
  // rows of it), on the thread that made them while they are in its cache where the few-rows
  // path with W transposed splits the work by batch (runs then are whole multiples of
  // `runMultiple`, which must divide N), else per batch after the product.
  void (*afterRun)(void* context, std::size_t batch, std::size_t row, std::size_t rows) = nullptr;
  void* afterRunContext = nullptr;
  std::size_t runMultiple = 1;
  // Where the few-rows path rounds the activations: x's rows already rounded, as
  // roundActivationRows would (its rows, K, bits, group size and the path's code order), made
  // while x was.
  const RoundedRows* preRounded = nullptr;
};

// Runs on the calling thread, spreading the work over the thread pool.
void runQuantizedProduct(const QuantizedProduct& product, KernelPath path);

class RowArgmaxSink;

// The few-rows product of one batch with rounded activations (usesRoundedActivations), its
// values handed to `picks` (row_argmax.h) instead of written to out; false, with nothing run,
// for any other product.
bool quantizedProductPicks(const QuantizedProduct& product, KernelPath path, RowArgmaxSink& picks);

// How a product of a few rounded input rows with W transposed goes: which input rows meet
// which weights together, in runs of how many weight rows, and whether the runs hand their rows
// to afterRun. It follows from the product's shapes, addresses and hook alone, so it can be laid
// out where the product is queued, and the thread that runs it then only rounds and multiplies.
struct FewRowsLayout {
  struct InputRow {
    std::size_t matrix, row;  // batch whose weights it meets, row of the rounded activations
    float* out;
  };
  std::vector<InputRow> inputs;
  std::vector<std::pair<std::size_t, std::size_t>> sets;  // [begin, end) of inputs
  std::size_t xCount = 0, runRows = 0, runsPerMatrix = 0;
  bool hooked = false;
};
// Fills `layout` and returns true where runQuantizedProduct would take that path.
bool layOutFewRows(const QuantizedProduct& product, KernelPath path, FewRowsLayout& layout);
// runQuantizedProduct with the layout layOutFewRows gave for a product of the same shapes,
// addresses and hook (x and preRounded may differ).
void runQuantizedProduct(const QuantizedProduct& product, KernelPath path,
                         const FewRowsLayout& layout);

// Rows per product up to which the few-rows path (and the rounded activations) is used.
constexpr int fewRowsLimit = 8;
// In a gather whose batches come sorted by matrix (a prompt's tokens by expert), a run of at
// least this many rows on one matrix is one many-row product; shorter runs stay on the few-rows
// path in sets of fewRowsLimit. (Where many-row products are tiled.)
constexpr int tiledRunRows = 96;

// Whether products of more rows multiply their dequantized weights with one product for every
// path (the tiled product, or BLAS's sgemm on slabs): the weights unpack to the same floats on
// every path, so the results are then equal on every path.
bool manyRowsSameOnEveryPath();

// Whether products of more rows with transposed weights run on the pool's tiled product
// (tile_product.h) rather than on slabs and sgemm (CORLITH_QUANTIZED_PREFILL=sgemm).
bool quantizedManyRowsTiled();

// Whether `path` rounds the activations for this product.
bool usesRoundedActivations(const QuantizedProduct& product, KernelPath path);

// Dequantizes `groups` consecutive groups starting at group `firstGroup` of one packed row
// (`packedRow`, `rowScales` and `rowBiases` point at the row's start) into `out`.
void dequantizeGroups(const QuantizedFormat& format, const std::uint8_t* packedRow,
                      const void* rowScales, const void* rowBiases, std::size_t firstGroup,
                      std::size_t groups, float* out);
// The same floats, on `path`'s vector loops for 4- and 8-bit affine weights with float scales.
void dequantizeGroups(KernelPath path, const QuantizedFormat& format, const std::uint8_t* packedRow,
                      const void* rowScales, const void* rowBiases, std::size_t firstGroup,
                      std::size_t groups, float* out);

// The integer codes of `groups` consecutive groups of one packed row, from group `firstGroup`.
void unpackGroupCodes(const QuantizedFormat& format, const std::uint8_t* packedRow,
                      std::size_t firstGroup, std::size_t groups, std::uint8_t* codes);

// out[n] = w[n]·x for the N rows of a row-contiguous float32 matrix w [N, K], rows shared out
// over the thread pool, on the best vector path.
void matrixVectorProduct(const float* w, std::size_t N, std::size_t K, const float* x, float* out);
// out[m, n] = w[n]·x[m] for M row-contiguous input rows x [M, K]: each row's results equal
// matrixVectorProduct's for that row alone.
void matrixRowsProduct(const float* w, std::size_t N, std::size_t K, const float* x, std::size_t M,
                       float* out);

// nearbyint for |v| < 2^22 under the default rounding mode, without its library call (which
// took about a tenth of a decode step's stream thread at 8 threads): adding 1.5·2^23 leaves no
// fraction bits, so the sum is rounded to an integer, ties to even. Scaled activations stay
// within ±32767. The build never allows reassociation, which would fold the two steps.
inline float roundToNearestEven(float v) {
  constexpr float shifter = 12582912.0f;  // 1.5·2^23
  return (v + shifter) - shifter;
}

// The bound of the error the rounded activations add to Σ x[k]·w[k] over one row of K values:
// Σ |w[k]|·step(k)/2, with step = max |x| / 32767 over the weight group holding k.
double activationRoundingErrorBound(const float* x, const float* w, int K, int groupSize);

}  // namespace corlith::nn

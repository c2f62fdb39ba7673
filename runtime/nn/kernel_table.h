// The loops of every kernel family for one path (scalar, AVX2, AVX-512), one table a path, built
// once. Families look their loops up through kernels(), so forcing a path (ForcedKernelPath,
// CORLITH_KERNEL_PATH) moves every family at once. Families whose drivers take a KernelPath of
// their own (quantized, half-weight and tile products, byte activations) default it to
// kernelPath().
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/nn/cpu_features.h"
#include "runtime/nn/plain_element.h"

namespace corlith::nn {

struct KernelTable {
  KernelPath path;

  // attention: out[r·outStride + j] = q row r · k row j (r < rows, j < n, width values each)
  void (*rowsDots)(const float* q, std::int64_t qStride, int rows, const float* k,
                   std::int64_t kStride, int n, int width, float* out, std::int64_t outStride);
  // acc[r·accStride + d] += Σ_j p[r·pStride + j] · v[j·vStride + d]
  void (*weightedRowsSum)(const float* p, std::int64_t pStride, int rows, const float* v,
                          std::int64_t vStride, int n, int width, float* acc,
                          std::int64_t accStride);
  float (*maxOf)(const float* x, int n);
  // x[j] = exp(x[j] - shift), -inf giving 0; returns their sum
  float (*expShifted)(float* x, int n, float shift);

  // activation: out[i] = x[i] / (1 + exp(-(a·x[i] + b·x[i]³))), times up[i] when up is not null
  void (*sigmoidGate)(const float* x, const float* up, float* out, std::int64_t n, float a,
                      float b);

  // rms norm
  float (*sumSquares)(const float* x, int width);
  void (*scaleRow)(const float* x, const float* w, float scale, int width, float* out);
  void (*addRow)(const float* a, const float* b, int width, float* out);

  // rope: the two halves of a row, or its even/odd pairs, rotated by cosines c and sines s
  void (*rotateHalves)(const float* x, const float* c, const float* s, int half, float* out);
  void (*rotatePairs)(const float* x, const float* c, const float* s, int half, float* out);

  // argmax: the first NaN, else the first largest of n values
  unsigned (*argmaxRow)(const void* x, PlainElement type, std::size_t n);

  // float32 dot products and y += a·x
  float (*dot)(const float* a, const float* b, std::size_t n);
  void (*dotRows)(const float* w, const float* x, std::size_t xStride, int rows, std::size_t n,
                  float* out);
  void (*axpy)(float a, const float* x, float* y, std::size_t n);
};

// The table of `path` (or of this machine's best, where it lacks `path`).
const KernelTable& kernelTable(KernelPath path);
// The table of kernelPath().
const KernelTable& kernels();

}  // namespace corlith::nn

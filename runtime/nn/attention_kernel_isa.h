// The instruction-set specific loops of attention_kernel.cpp (compiled with target attributes,
// no C++ library headers: see quantized_kernels_isa.h).
//
// Every loop here computes each output of one row in an order that depends on nothing but that
// row's inputs and the key's place in the pass: not on how many rows share the call, where the
// row sits among them, nor how many keys follow. A verified row of a multi-token forward then
// equals its one-token step bit for bit.
#pragma once

#include <cstdint>

namespace corlith::nn::detail {

// out[r·outStride + j] = q_r · k_j for the `rows` rows q + r·qStride and the n keys k + j·kStride
// of `width` floats. Keys go four at a time, each loaded once for up to four rows.
void rowsDotsAvx2(const float* q, std::int64_t qStride, int rows, const float* k,
                  std::int64_t kStride, int n, int width, float* out, std::int64_t outStride);
void rowsDotsAvx512(const float* q, std::int64_t qStride, int rows, const float* k,
                    std::int64_t kStride, int n, int width, float* out, std::int64_t outStride);

// acc_r += Σ_j p_r[j] · v_j for the `rows` rows p + r·pStride, acc + r·accStride over the n
// value rows v + j·vStride of `width` floats; a zero weight leaves acc_r untouched. Each value
// row is loaded once for up to four rows.
void weightedRowsSumAvx2(const float* p, std::int64_t pStride, int rows, const float* v,
                         std::int64_t vStride, int n, int width, float* acc,
                         std::int64_t accStride);
void weightedRowsSumAvx512(const float* p, std::int64_t pStride, int rows, const float* v,
                           std::int64_t vStride, int n, int width, float* acc,
                           std::int64_t accStride);

// out[j] = src[j] as float32 for j < n: IEEE half precision (F16C) or bfloat16. Exact.
void halfToFloatAvx2(const std::uint16_t* src, int n, float* out);
void bfloatToFloatAvx2(const std::uint16_t* src, int n, float* out);

// One affine-quantized row of `width` values (a multiple of 16 and of groupSize >= 32): codes of
// `bits` (2, 4 or 8) packed little-endian in the words, out[d] = scale·code + bias with the
// group's scale and bias (a product and a sum, as the plain loop computes them).
void dequantizeRowAvx512(const std::uint32_t* words, int bits, int groupSize, int width,
                         const float* scales, const float* biases, float* out);

// The largest of x[0, n) (-inf when n is 0).
float maxOfAvx2(const float* x, int n);
float maxOfAvx512(const float* x, int n);

// x[j] = exp(x[j] - shift) for j < n (-inf gives 0); returns their sum, x[j] always in lane
// j mod the vector width. Within 2 ulp of expf.
float expShiftedAvx2(float* x, int n, float shift);
float expShiftedAvx512(float* x, int n, float shift);

// The plain loops of the same (attention_kernel.cpp).
void rowsDotsScalar(const float* q, std::int64_t qStride, int rows, const float* k,
                    std::int64_t kStride, int n, int width, float* out, std::int64_t outStride);
void weightedRowsSumScalar(const float* p, std::int64_t pStride, int rows, const float* v,
                           std::int64_t vStride, int n, int width, float* acc,
                           std::int64_t accStride);
float maxOfScalar(const float* x, int n);
float expShiftedScalar(float* x, int n, float shift);

}  // namespace corlith::nn::detail

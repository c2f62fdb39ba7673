// The instruction-set specific loops of rope_kernel.cpp (compiled with target attributes, no
// C++ library headers: see quantized_kernels_isa.h). Every product and sum is rounded on its
// own, as MLX's composition rounds them: the files are compiled without contraction into
// fused multiply-adds, so results are bitwise MLX's for the same cosines and sines.
#pragma once

namespace corlith::nn::detail {

// out[i] = x[i]·c[i] − x[i+half]·s[i] and out[i+half] = x[i]·s[i] + x[i+half]·c[i], i < half.
void rotateHalvesAvx2(const float* x, const float* c, const float* s, int half, float* out);
void rotateHalvesAvx512(const float* x, const float* c, const float* s, int half, float* out);

// The same for the pairs (x[2i], x[2i+1]).
void rotatePairsAvx2(const float* x, const float* c, const float* s, int half, float* out);
void rotatePairsAvx512(const float* x, const float* c, const float* s, int half, float* out);

// The plain loops of the same (rope_kernel.cpp).
void rotateHalvesScalar(const float* x, const float* c, const float* s, int half, float* out);
void rotatePairsScalar(const float* x, const float* c, const float* s, int half, float* out);

}  // namespace corlith::nn::detail

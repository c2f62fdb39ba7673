#include "runtime/nn/half_weight_kernels.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/nn/half_weight_kernels_isa.h"
#include "runtime/nn/job_prefetch.h"
#include "runtime/nn/row_argmax.h"
#include "runtime/nn/thread_pool.h"
#include "runtime/nn/tile_product.h"

namespace corlith::nn {

namespace {

float bitsToFloat(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

float widenOne(std::uint16_t h, HalfType type) {
  if (type == HalfType::bfloat16) return bitsToFloat(static_cast<std::uint32_t>(h) << 16);
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1f;
  const std::uint32_t mantissa = h & 0x3ffu;
  // Infinities; NaNs come out quiet, as the vector conversions give them.
  if (exponent == 0x1f)
    return bitsToFloat(sign | 0x7f800000u | (mantissa << 13) | (mantissa ? 0x00400000u : 0u));
  if (exponent == 0) {
    // Subnormal (or zero): mantissa · 2^-24, exact in float32.
    const float v = std::ldexp(static_cast<float>(mantissa), -24);
    return sign ? -v : v;
  }
  return bitsToFloat(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

void widenScalar(const std::uint16_t* in, HalfType type, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = widenOne(in[i], type);
}

// dotScalar's order (quantized_kernels.cpp), weight row widened once for all rows.
void rowDotsScalar(const std::uint16_t* w, HalfType type, const float* x, std::size_t xStride,
                   int rows, std::size_t n, float* out) {
  thread_local std::vector<float> wide;
  if (wide.size() < n) wide.resize(n);
  widenScalar(w, type, wide.data(), n);
  for (int r = 0; r < rows; ++r) {
    const float* xr = x + r * xStride;
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) s += wide[i] * xr[i];
    out[r] = s;
  }
}

void fewRows(const std::uint16_t* w, HalfType type, std::size_t N, std::size_t K, const float* x,
             std::size_t M, float* out, KernelPath path, RowArgmaxSink* picks) {
  // Chunks of about 64 KiB of weights, as the float32 product's.
  const std::size_t grain = std::max<std::size_t>(1, 32768 / K);
  const int rows = static_cast<int>(M);
  noteJobStarts({w, N, N, K, M}, [&](JobFootprint& f) {
    fillFootprint(f, N, grain, [&](std::size_t begin, std::size_t end, JobFootprint::Range& r) {
      r.add(w + begin * K, std::min(footprintBytesPerThread, (end - begin) * K * 2));
    });
  });
  const bool brain = type == HalfType::bfloat16;
  // Weight rows [first, first + count) for every input row, row m's at o + m·stride.
  auto rowsInto = [&](std::size_t first, std::size_t count, float* o, std::size_t stride) {
    if (path != KernelPath::scalar) {
      const auto runs =
          path == KernelPath::avx512 ? detail::halfRowRunsAvx512 : detail::halfRowRunsAvx2;
      return runs(w + first * K, K, count, brain, x, K, rows, K, o, stride);
    }
    float results[halfStreamedRowsLimit];
    for (std::size_t n = 0; n < count; ++n) {
      rowDotsScalar(w + (first + n) * K, type, x, K, rows, K, results);
      for (int r = 0; r < rows; ++r) o[r * stride + n] = results[r];
    }
  };
  productRowsOnPool(N, M, grain, out, picks, rowsInto);
}

// cblas_sgemm as MLX's own float32 matmuls call it: the OpenBLAS linked ahead of libmlx.so when
// there is one, else the reference BLAS the wheel brings. Looked up at run time, so this file
// needs neither BLAS's header nor a link to it.
using Sgemm = void (*)(int order, int transA, int transB, int M, int N, int K, float alpha,
                       const float* A, int lda, const float* B, int ldb, float beta, float* C,
                       int ldc);
constexpr int blasRowMajor = 101, blasNoTrans = 111, blasTrans = 112;

Sgemm sgemm() {
  static const Sgemm f = reinterpret_cast<Sgemm>(dlsym(RTLD_DEFAULT, "cblas_sgemm"));
  return f;
}

// out[m, j] = x[m] · slab[j] for j < rows, a slab of widened weight rows [rows, K].
void multiplySlab(const float* x, std::size_t M, std::size_t K, const float* slab, std::size_t rows,
                  float* out, std::size_t ldo, KernelPath path) {
  if (Sgemm f = sgemm()) {
    f(blasRowMajor, blasNoTrans, blasTrans, static_cast<int>(M), static_cast<int>(rows),
      static_cast<int>(K), 1.0f, x, static_cast<int>(K), slab, static_cast<int>(K), 0.0f, out,
      static_cast<int>(ldo));
    return;
  }
  // No BLAS in the process: the same sums row by row, a weight row read once per 8 rows of x.
  parallelFor(rows, std::max<std::size_t>(1, 16384 / K), [&](std::size_t begin, std::size_t end) {
    float results[halfStreamedRowsLimit];
    for (std::size_t j = begin; j < end; ++j)
      for (std::size_t m0 = 0; m0 < M; m0 += halfStreamedRowsLimit) {
        const std::size_t count = std::min(halfStreamedRowsLimit, M - m0);
        matrixRowsProduct(slab + j * K, 1, K, x + m0 * K, count, results);
        for (std::size_t r = 0; r < count; ++r) out[(m0 + r) * ldo + j] = results[r];
      }
  });
  (void)path;
}

// Slabs of up to 8 MiB of widened weights, in a scratch each calling thread (a stream's worker)
// keeps: most layers in one piece, and a large head in a few without fresh pages for each
// slab (a 49152 x 576 head times 128 rows took twice as long with newly allocated 32 MiB slabs).
// Left uninitialised: every element is written before it is read.
constexpr std::size_t slabFloats = std::size_t{2} << 20;

float* slabBuffer(std::size_t floats) {
  thread_local std::unique_ptr<float[]> buffer;
  thread_local std::size_t capacity = 0;
  if (capacity < floats) {
    buffer.reset(new float[floats]);
    capacity = floats;
  }
  return buffer.get();
}

void manyRows(const std::uint16_t* w, HalfType type, std::size_t N, std::size_t K, const float* x,
              std::size_t M, float* out, KernelPath path) {
  // The pool's tiled product widens each block of rows into the cache of the thread that
  // multiplies it; CORLITH_FLOAT_PREFILL=sgemm widens slabs for sgemm.
  if (path != KernelPath::scalar && tiledProductForHalfRows()) {
    HalfWeightRows source{w, type, K, path};
    runTiledProduct({.x = x,
                     .ldx = K,
                     .out = out,
                     .ldo = N,
                     .M = M,
                     .N = N,
                     .K = K,
                     .weightRows = widenHalfWeightRows,
                     .context = &source,
                     .plainRows = w,
                     .plainElement = plainElementOf(type)});
    return;
  }
  const std::size_t slabRows = std::min(std::max<std::size_t>(slabFloats / K, 16), N);
  float* slab = slabBuffer(slabRows * K);
  for (std::size_t r0 = 0; r0 < N; r0 += slabRows) {
    const std::size_t rows = std::min(slabRows, N - r0);
    const std::size_t grain = std::max<std::size_t>(1, 16384 / K);
    parallelFor(rows, grain, [&](std::size_t begin, std::size_t end) {
      widenHalf(w + (r0 + begin) * K, type, slab + begin * K, (end - begin) * K, path);
    });
    multiplySlab(x, M, K, slab, rows, out + r0, N, path);
  }
}

}  // namespace

void widenHalf(const std::uint16_t* in, HalfType type, float* out, std::size_t n, KernelPath path) {
  const bool brain = type == HalfType::bfloat16;
  switch (path) {
    case KernelPath::avx512:
      return detail::widenHalfAvx512(in, brain, out, n);
    case KernelPath::avx2:
      return detail::widenHalfAvx2(in, brain, out, n);
    case KernelPath::scalar:
      break;
  }
  widenScalar(in, type, out, n);
}

PlainElement plainElementOf(HalfType type) {
  return type == HalfType::bfloat16 ? PlainElement::bfloat16 : PlainElement::float16;
}

void widenHalfWeightRows(const void* context, std::size_t firstRow, std::size_t rows,
                         std::size_t firstColumn, std::size_t columns, float* out,
                         std::size_t ldOut) {
  const auto& h = *static_cast<const HalfWeightRows*>(context);
  for (std::size_t r = 0; r < rows; ++r)
    widenHalf(h.w + (firstRow + r) * h.K + firstColumn, h.type, out + r * ldOut, columns, h.path);
}

void halfWeightRowsProduct(const std::uint16_t* w, HalfType type, std::size_t N, std::size_t K,
                           const float* x, std::size_t M, float* out, KernelPath path) {
  if (M == 0 || N == 0) return;
  if (K == 0) {
    std::fill(out, out + M * N, 0.0f);
    return;
  }
  if (M <= halfStreamedRowsLimit) return fewRows(w, type, N, K, x, M, out, path, nullptr);
  manyRows(w, type, N, K, x, M, out, path);
}

void halfWeightRowsPicks(const std::uint16_t* w, HalfType type, std::size_t N, std::size_t K,
                         const float* x, std::size_t M, RowArgmaxSink& picks, KernelPath path) {
  fewRows(w, type, N, K, x, M, nullptr, path, &picks);
}

}  // namespace corlith::nn

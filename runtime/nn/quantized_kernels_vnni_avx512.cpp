// The AVX-512 decode loops with VNNI; see quantized_kernels_isa.h for why only C headers.
#include <immintrin.h>

#include "runtime/nn/quantized_kernels_isa.h"

#define CORLITH_AVX512 \
  __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni,fma,f16c")))
#define CORLITH_DOT_PAIRS(acc, a, b) _mm512_dpwssd_epi32(acc, a, b)
#define CORLITH_DECODE_ROWS decodeRowsAvx512Vnni
#include "runtime/nn/quantized_decode_avx512.inc"

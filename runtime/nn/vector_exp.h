// The kernels' vector exps, written once over a thin layer of vector ops: avx2_helpers.h's Avx2
// and avx512_helpers.h's Avx512, structs of the same static functions (splat, mul, fmadd, ...)
// on __m256 or __m512. Only those headers include this one, under their instruction set's
// target pragma, so each instantiation is compiled for its own set.
//
// Two exps, not one, and their bits differ: each kernel keeps the results its tests and oracles
// were made with. Both split t = n·ln 2 + r (ln 2 in two parts, so r is exact to a float) and put
// 2^n in the exponent.
#pragma once

namespace corlith::nn::detail {
namespace {

constexpr float log2OfE = 1.44269504088896341f;
constexpr float ln2High = 0.693359375f, ln2Low = -2.12194440e-4f;

// Any t: e^r by its Taylor series to r⁷ (truncation below 0.05 ulp), 2^n applied so that results
// in the subnormals are rounded once. The activations hold every output to a few ulps over the
// whole range.
template <class S>
inline typename S::F expFullRange(typename S::F t) {
  using F = typename S::F;
  t = S::min(S::max(t, S::splat(-104.0f)), S::splat(89.0f));
  const F n = S::roundNearest(S::mul(t, S::splat(log2OfE)));
  F r = S::fnmadd(n, S::splat(ln2High), t);
  r = S::fnmadd(n, S::splat(ln2Low), r);
  F p = S::splat(1.0f / 5040.0f);
  p = S::fmadd(p, r, S::splat(1.0f / 720.0f));
  p = S::fmadd(p, r, S::splat(1.0f / 120.0f));
  p = S::fmadd(p, r, S::splat(1.0f / 24.0f));
  p = S::fmadd(p, r, S::splat(1.0f / 6.0f));
  p = S::fmadd(p, r, S::splat(0.5f));
  p = S::fmadd(p, r, S::splat(1.0f));
  p = S::fmadd(p, r, S::splat(1.0f));
  return S::timesPowerOfTwo(p, n);
}

// x <= 0 (a softmax's shifted scores): e^r by a degree-6 polynomial, and below -87 the result
// flushes to 0, as -inf does.
template <class S>
inline typename S::F expNonPositive(typename S::F x) {
  using F = typename S::F;
  const F lowest = S::splat(-87.0f);
  const auto underflow = S::less(x, lowest);
  x = S::max(x, lowest);
  const F n = S::roundNearest(S::mul(x, S::splat(log2OfE)));
  F r = S::fnmadd(n, S::splat(ln2High), x);
  r = S::fnmadd(n, S::splat(ln2Low), r);
  F p = S::splat(1.9875691500e-4f);
  p = S::fmadd(p, r, S::splat(1.3981999507e-3f));
  p = S::fmadd(p, r, S::splat(8.3334519073e-3f));
  p = S::fmadd(p, r, S::splat(4.1665795894e-2f));
  p = S::fmadd(p, r, S::splat(1.6666665459e-1f));
  p = S::fmadd(p, r, S::splat(5.0000001201e-1f));
  p = S::fmadd(p, S::mul(r, r), S::add(r, S::splat(1.0f)));
  return S::zeroWhere(underflow, S::mul(p, S::powerOfTwo(n)));
}

}  // namespace
}  // namespace corlith::nn::detail

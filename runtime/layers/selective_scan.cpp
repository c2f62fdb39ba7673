/*
 * Unrolls a per-head linear recurrence into matrix products over chunks of positions, so a long
 * input needs no loop over single positions. ssmUpdate sends one position with a state to the step
 * kernel and all other input to ssmAttn. There computeDt yields the time steps, segsum turns their
 * log-decays into pairwise sums within a chunk, and S carries the state from one chunk to the
 * next. The chunks therefore have to run in order, and a larger step means fewer chunks but larger
 * s × s matrices.
 */
#include "runtime/layers/selective_scan.h"

#include <mlx/ops.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/error/error.h"

namespace corlith::layers {

namespace mx = mlx::core;

namespace {

// Positions [start, stop) of axis 1.
mx::array positions(const mx::array& a, int start, int stop) {
  mx::Shape lo(a.ndim(), 0), hi = a.shape();
  lo[1] = start;
  hi[1] = stop;
  return mx::slice(a, lo, hi);
}

// Lower triangle of the last two axes (diagonal included when k = 0, excluded when k = −1).
mx::array lowerTriangle(const mx::array& a, int k) {
  int s = a.shape(-1);
  auto keep = mx::tri(s, s, k, mx::bool_);
  return mx::where(keep, a, mx::zeros({}, a.dtype()));
}

}  // namespace

mx::array computeDt(const mx::array& dt, const mx::array& dtBias, std::pair<float, float> limit) {
  auto v = mx::add(mx::astype(dt, mx::float32), dtBias);
  // logaddexp(v, 0) gives log(exp(v) + 1) without forming exp(v), which overflows float32 near v =
  // 89; for v = 100 the result is 100.
  auto softplus = mx::logaddexp(v, mx::array(0.0f, v.dtype()));
  return mx::clip(softplus, mx::array(limit.first, softplus.dtype()),
                  mx::array(limit.second, softplus.dtype()));
}

mx::array segsum(const mx::array& x0, const std::optional<mx::array>& mask) {
  auto x = x0;
  const int s = x.shape(-1);
  if (mask) x = mx::multiply(x, mx::astype(mx::expand_dims(*mask, 1), x.dtype()));
  auto rows = mx::repeat(mx::expand_dims(x, -1), s, -1);  // (i, j) = x_i
  // Column j keeps x_i where i > j, so the running sum down the rows covers j+1 … i. For x = [1,
  // 2, 3] the last row is [5, 3, 0].
  auto sums = mx::cumsum(lowerTriangle(rows, -1), -2);
  if (!mask) return sums;
  auto m = mx::astype(*mask, mx::bool_);
  auto both = mx::logical_and(mx::expand_dims(m, {1, 3}), mx::expand_dims(m, {1, 2}));
  // The caller's exp turns −∞ into 0, which cuts masked positions out as source and as target.
  // Zeroing their log-decays alone would leave those pairs a nonzero weight.
  return mx::where(both, sums, mx::array(-std::numeric_limits<float>::infinity(), sums.dtype()));
}

SelectiveScanResult ssmAttn(const SelectiveScanInputs& in) {
  const auto& x = in.x;
  const int b = x.shape(0), l = x.shape(1), h = x.shape(2), p = x.shape(3);
  const int g = in.B.shape(2), n = in.B.shape(3);
  const int r = h / g;
  // A step of 0 would divide by zero in the reserve below and never advance c0.
  const int step = std::max(1, in.step);
  // With l = 0 the loop would not run, leaving no outputs to join and possibly no state to return.
  if (l < 1) fatalError("ssmAttn needs at least one position");

  auto dtc = computeDt(in.dt, in.dtBias, in.timeStepLimit);
  auto A = mx::astype(mx::negative(mx::exp(mx::astype(in.ALog, mx::float32))), dtc.dtype());
  auto dtA = mx::multiply(dtc, mx::reshape(A, {1, 1, h}));
  auto dtx = mx::multiply(mx::expand_dims(dtc, -1), x);
  const auto stateType = in.state ? in.state->dtype() : x.dtype();
  std::optional<mx::array> maskF;
  if (in.mask) maskF = mx::astype(*in.mask, mx::float32);
  std::optional<mx::array> remaining;
  if (in.lengths) remaining = mx::astype(*in.lengths, mx::int32);

  std::optional<mx::array> S = in.state;
  std::vector<mx::array> ys;
  // Rounded up for a short last chunk: l = 600 with step 256 gives 3 chunks of 256, 256 and 88.
  ys.reserve((l + step - 1) / step);
  for (int c0 = 0; c0 < l; c0 += step) {
    const int c1 = std::min(c0 + step, l), s = c1 - c0;
    auto dtxC = positions(dtx, c0, c1);  // [b, s, h, p]
    auto dtAC = positions(dtA, c0, c1);  // [b, s, h]
    auto BC = positions(in.B, c0, c1);   // [b, s, g, n]
    auto CC = positions(in.C, c0, c1);
    std::optional<mx::array> maskC;
    if (maskF) maskC = positions(*maskF, c0, c1);

    // Entry (t, j) is C_t · B_j, computed once per group and then repeated for the r consecutive
    // heads that share it.
    auto CB = mx::matmul(mx::swapaxes(CC, 1, 2), mx::transpose(BC, {0, 2, 3, 1}));  // [b, g, s, s]
    if (r > 1) CB = mx::repeat(CB, r, 1);
    auto decay = mx::exp(segsum(mx::swapaxes(dtAC, 1, 2), maskC));  // [b, h, s, s]
    // segsum leaves 0 above the diagonal and exp makes that 1, so the triangle is cut again to
    // keep later inputs out of y_t.
    auto y = mx::matmul(lowerTriangle(mx::multiply(CB, decay), 0), mx::swapaxes(dtxC, 1, 2));
    y = mx::swapaxes(y, 1, 2);  // [b, s, h, p]

    // The position whose decays carry into the state: the chunk's last, or with lengths each
    // row's last valid one.
    std::optional<mx::array> last;
    // With step 4, a row of length 3 picks index 2 in the first chunk; in the second its remaining
    // count is −1, and the clamp to 0 merely keeps the index legal, because `done` discards that
    // result.
    if (remaining)
      last = mx::maximum(mx::subtract(mx::minimum(*remaining, mx::array(s)), mx::array(1)),
                         mx::array(0));
    mx::array lastRow =
        last ? mx::take_along_axis(
                   decay, mx::broadcast_to(mx::reshape(*last, {b, 1, 1, 1}), {b, h, 1, s}), 2)
             : mx::slice(decay, {0, 0, s - 1, 0}, {b, h, s, s});
    // Weights each input by its decay up to the last position. Inputs after a row's last valid one
    // would get weight 1 if the mask did not zero them, so lengths depends on the mask.
    auto weighted = mx::multiply(dtxC, mx::transpose(lastRow, {0, 3, 1, 2}));  // [b, s, h, p]
    auto Bh = r > 1 ? mx::repeat(BC, r, 2) : BC;
    auto newState =
        mx::matmul(mx::transpose(weighted, {0, 2, 3, 1}), mx::transpose(Bh, {0, 2, 1, 3}));

    // The state from before the chunk reaches position t scaled by every decay up to and including
    // t, and it adds to both the outputs and the new state.
    if (S) {
      // Padded positions do not decay the carried state.
      auto cum =
          mx::exp(mx::cumsum(maskC ? mx::multiply(dtAC, mx::expand_dims(*maskC, -1)) : dtAC, 1));
      auto cumLast = last ? mx::take_along_axis(
                                cum, mx::broadcast_to(mx::reshape(*last, {b, 1, 1}), {b, 1, h}), 1)
                          : mx::slice(cum, {0, s - 1, 0}, {b, s, h});
      newState = mx::add(newState, mx::multiply(mx::reshape(cumLast, {b, h, 1, 1}), *S));
      // Splitting h into (g, r) lets the r heads of a group broadcast against that group's C.
      auto carried =
          mx::matmul(mx::reshape(*S, {b, 1, g, r, p, n}), mx::reshape(CC, {b, s, g, 1, n, 1}));
      y = mx::add(y, mx::multiply(mx::expand_dims(cum, -1), mx::reshape(carried, {b, s, h, p})));
    }
    // remaining counts from the start of the current chunk, so it is tested before the step is
    // subtracted.
    if (remaining) {
      // A row with nothing left to read keeps the state it came in with.
      auto incoming = S ? *S : mx::zeros(newState.shape(), newState.dtype());
      auto done = mx::reshape(mx::less_equal(*remaining, mx::array(0)), {b, 1, 1, 1});
      newState = mx::where(done, incoming, newState);
      remaining = mx::subtract(*remaining, mx::array(step));
    }
    ys.push_back(mx::astype(y, x.dtype()));
    S = mx::astype(newState, stateType);
  }
  auto y = ys.size() == 1 ? ys[0] : mx::concatenate(ys, 1);
  y = mx::add(y, mx::multiply(x, mx::reshape(in.D, {1, 1, h, 1})));
  return {y, *S};
}

SelectiveScanResult ssmUpdate(const SelectiveScanInputs& in) {
  // The kernel adds D · x itself, whereas ssmAttn adds it once after joining its chunks.
  if (in.x.shape(1) == 1 && in.state) {
    auto dtc = computeDt(in.dt, in.dtBias, in.timeStepLimit);
    return ssmKernelStep(in.x, in.ALog, in.B, in.C, in.D, dtc, *in.state);
  }
  return ssmAttn(in);
}

}  // namespace corlith::layers

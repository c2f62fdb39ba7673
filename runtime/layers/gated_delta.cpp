/*
 * Runs the gated delta recurrence with array operations and chooses between that path and the step
 * kernel. gatedDeltaUpdate derives beta and the decay from the raw gates, then passes them on with
 * a float32 state. gatedDeltaOps cuts the sequence into chunks and feeds each chunk's final state
 * to the next, so the chunks depend on each other in order. Each chunk goes through a custom
 * gradient that rebuilds its graph in the backward pass, which costs time but avoids keeping every
 * step's intermediates.
 */
#include "runtime/layers/gated_delta.h"

#include <mlx/compile.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <string>
#include <vector>

#include "platform/error/error.h"

namespace corlith::layers {

namespace mx = mlx::core;

namespace {

constexpr int kChunk = 16;

std::string shapeText(const mx::Shape& s) {
  std::string out = "[";
  for (size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
  return out + "]";
}

// softplus(x) is computed as log(exp(x) + exp(0)), which does not overflow for large x; the zero
// takes x's dtype so that it causes no promotion. With aLog = 0 and a + dtBias = 0, softplus is
// 0.693 and the decay exp(-0.693) = 0.5.
std::vector<mx::array> decayGraph(const std::vector<mx::array>& in) {
  const auto& aLog = in[0];
  auto x = mx::add(in[1], in[2]);
  auto softplus = mx::logaddexp(x, mx::array(0.0f, x.dtype()));
  return {mx::exp(mx::negative(mx::multiply(mx::exp(mx::astype(aLog, mx::float32)), softplus)))};
}

// The state mask of one step, shaped to broadcast against S [B, Hv, Dv, Dk].
mx::array stateMask(const mx::array& m) {
  // The time axis is already gone here, so ranks 1, 2 and 3 are [B], [B, Hv] and [B, Hv, Dv].
  switch (m.ndim()) {
    case 1:
      return mx::reshape(m, {m.shape(0), 1, 1, 1});
    case 2:
      return mx::reshape(m, {m.shape(0), m.shape(1), 1, 1});
    case 3:
      return mx::expand_dims(m, -1);
    default:
      fatalError("Unsupported mask shape " + shapeText(m.shape()));
  }
}

// The recurrence over all steps of one chunk. inputs: q, k, v, g, beta, state[, mask].
std::vector<mx::array> stepLoop(const std::vector<mx::array>& in) {
  const auto& q = in[0];
  const auto& k = in[1];
  const auto& v = in[2];
  const auto& g = in[3];
  const auto& beta = in[4];
  auto S = in[5];
  const bool masked = in.size() > 6;
  const int T = q.shape(1);
  std::vector<mx::array> ys;
  ys.reserve(T);
  for (int t = 0; t < T; ++t) {
    // Taking a single index drops the time axis. kt becomes [B, Hv, 1, Dk], so it broadcasts over
    // the value rows of S.
    auto qt = mx::take(q, t, 1);
    auto kt = mx::expand_dims(mx::take(k, t, 1), -2);
    auto vt = mx::take(v, t, 1);
    auto gt = mx::take(g, t, 1);
    auto bt = mx::expand_dims(mx::take(beta, t, 1), -1);
    // A [B, Hv] gate scales a head's whole state; a [B, Hv, Dk] gate scales each key column
    // separately.
    if (gt.ndim() == 2)
      gt = mx::reshape(gt, {gt.shape(0), gt.shape(1), 1, 1});
    else if (gt.ndim() == 3)
      gt = mx::expand_dims(gt, -2);
    else
      fatalError("Unsupported gating shape " + shapeText(gt.shape()));
    // The prediction kv reads the decayed state, and the output reads the updated one. With one
    // key and one value entry, S = 2, g = 0.5, k = 1, v = 3 and beta = 0.5: decayed 1, kv 1, delta
    // 1, updated 2, y = 2q.
    auto decayed = mx::multiply(S, gt);
    auto kv = mx::sum(mx::multiply(decayed, kt), -1);
    auto delta = mx::multiply(mx::subtract(vt, kv), bt);
    auto updated = mx::add(decayed, mx::multiply(kt, mx::expand_dims(delta, -1)));
    auto yt = mx::sum(mx::multiply(updated, mx::expand_dims(qt, -2)), -1);
    if (masked) {
      // Falls back to S and not to `decayed`, so a masked step skips the decay as well.
      auto m = stateMask(mx::take(in[6], t, 1));
      S = mx::where(m, updated, S);
      // A padded step reads out nothing, as the kernel does.
      yt = mx::where(mx::squeeze(m, -1), yt, mx::zeros_like(yt));
    } else {
      S = updated;
    }
    ys.push_back(mx::astype(yt, q.dtype()));
  }
  return {mx::stack(ys, 1), S};
}

// Gradient by recomputation: the chunk's graph is rebuilt during the backward pass.
std::vector<mx::array> recomputeVJP(const std::vector<mx::array>& primals,
                                    const std::vector<mx::array>& cotangents,
                                    const std::vector<mx::array>&) {
  // Six primals mean no mask. Otherwise the mask is captured as a constant instead of being
  // differentiated, and a zero gradient is appended so that every primal still has one.
  if (primals.size() == 6) return mx::vjp(stepLoop, primals, cotangents).second;
  std::vector<mx::array> floats(primals.begin(), primals.begin() + 6);
  auto mask = primals[6];
  auto grads = mx::vjp(
                   [mask](const std::vector<mx::array>& p) {
                     auto all = p;
                     all.push_back(mask);
                     return stepLoop(all);
                   },
                   floats, cotangents)
                   .second;
  grads.push_back(mx::zeros_like(mask));
  return grads;
}

const std::function<std::vector<mx::array>(const std::vector<mx::array>&)>& recomputeFunction() {
  static const auto fn = mx::custom_vjp(stepLoop, recomputeVJP);
  return fn;
}

// Narrows axis 1 only, so it serves masks and gates of any rank from two up.
mx::array steps(const mx::array& a, int start, int stop) {
  mx::Shape lo(a.ndim(), 0), hi = a.shape();
  lo[1] = start;
  hi[1] = stop;
  return mx::slice(a, lo, hi);
}

mx::array zeroState(const mx::array& q, const mx::array& v) {
  return mx::zeros({q.shape(0), v.shape(2), v.shape(3), q.shape(3)}, mx::float32);
}

}  // namespace

mx::array computeGatedDeltaG(const mx::array& aLog, const mx::array& a, const mx::array& dtBias) {
  // Shapeless compilation reuses the trace for new shapes, so decayGraph must not read any
  // dimension.
  static const auto fn = mx::compile(decayGraph, /*shapeless=*/true);
  return fn({aLog, a, dtBias})[0];
}

GatedDeltaResult gatedDeltaOps(const mx::array& q0, const mx::array& k0, const mx::array& v,
                               const mx::array& g, const mx::array& beta,
                               const std::optional<mx::array>& state,
                               const std::optional<mx::array>& mask) {
  int hk = q0.shape(2), hv = v.shape(2);
  if (hk == 0) fatalError("gatedDeltaOps: no key heads");
  auto q = q0, k = k0;
  // Repeats each key head in place: with 2 key and 4 value heads the order becomes 0, 0, 1, 1, the
  // same pairing the kernel gets by division.
  if (hv / hk >= 2) {
    q = mx::repeat(q, hv / hk, 2);
    k = mx::repeat(k, hv / hk, 2);
  }
  auto S = state ? mx::astype(*state, mx::float32) : zeroState(q0, v);
  const int T = q.shape(1);
  std::vector<mx::array> ys;
  // 40 steps run as [0, 16), [16, 32) and [32, 40).
  for (int start = 0; start < T; start += kChunk) {
    int stop = std::min(T, start + kChunk);
    std::vector<mx::array> in{steps(q, start, stop),    steps(k, start, stop),
                              steps(v, start, stop),    steps(g, start, stop),
                              steps(beta, start, stop), S};
    if (mask) in.push_back(steps(*mask, start, stop));
    auto out = recomputeFunction()(in);
    ys.push_back(out[0]);
    S = out[1];
  }
  // With no steps the incoming state is returned as it was, beside an output of length zero.
  if (ys.empty()) return {mx::zeros({q.shape(0), 0, hv, v.shape(3)}, q.dtype()), S};
  return {ys.size() == 1 ? ys[0] : mx::concatenate(ys, 1), S};
}

GatedDeltaResult gatedDeltaUpdate(const mx::array& q, const mx::array& k, const mx::array& v,
                                  const mx::array& a, const mx::array& b, const mx::array& aLog,
                                  const mx::array& dtBias, const std::optional<mx::array>& state,
                                  const std::optional<mx::array>& mask, bool useKernel) {
  if (q.shape(2) == 0) fatalError("gatedDeltaUpdate: no key heads");
  auto beta = mx::astype(mx::sigmoid(b), mx::float32);
  auto g = computeGatedDeltaG(aLog, a, dtBias);
  auto S = state ? mx::astype(*state, mx::float32) : zeroState(q, v);
  // The kernel reads one flag per batch row and step; finer masks need the array path.
  bool kernelMask = !mask || mask->ndim() == 2;
  if (useKernel && supportsGatedDeltaKernel(q.shape(3)) && kernelMask)
    return gatedDeltaKernel(q, k, v, g, beta, S, mask);
  return gatedDeltaOps(q, k, v, g, beta, S, mask);
}

}  // namespace corlith::layers

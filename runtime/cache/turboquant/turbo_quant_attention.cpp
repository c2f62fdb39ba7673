// Attention of a TurboQuant layer straight over its codes: flash kernels for decoding steps
// and causal chunks, the score/value kernels for explicit masks and non-causal chunks.
#include <mlx/mlx.h>

#include "runtime/cache/turboquant/turbo_quant_kv_cache.h"
#include "runtime/nn/quantized_matmul.h"
#include "runtime/nn/turbo_quant_kernel_ops.h"

namespace corlith {

namespace mx = mlx::core;

namespace turbo_detail {
mx::array tokenPrefix(const mx::array& a, int64_t n);
}  // namespace turbo_detail

using turbo_detail::tokenPrefix;
using Kind = AttentionMaskMode::Kind;

namespace {

// The lowest finite float rather than minus infinity, so a row with every key masked does not turn
// into NaN in the softmax.
constexpr float kFill = -3.4028235e38f;

// [B, H, T, ...] → [B × H, T, ...].
mx::array byHead(const mx::array& a, int64_t t) {
  auto p = tokenPrefix(a, t);
  mx::Shape shape{p.shape(0) * p.shape(1)};
  for (int i = 2; i < static_cast<int>(p.ndim()); ++i) shape.push_back(p.shape(i));
  return mx::reshape(p, shape);
}

// A boolean mask keeps the scores where it is true; any other type is added to them. Of several
// masks only the first is applied, and an empty list leaves the scores as they are.
mx::array applyMask(mx::array scores, const AttentionMaskMode& mask, int64_t l, int64_t t) {
  auto withArray = [&](const mx::array& m) {
    if (m.dtype() == mx::bool_) return mx::where(m, scores, mx::array(kFill));
    return mx::add(scores, m);
  };
  switch (mask.kind()) {
    case Kind::array:
    case Kind::arrays:
      if (!mask.masks().empty()) scores = withArray(mask.masks().front());
      break;
    case Kind::causal: {
      // The diagonal t - l lets query i see keys up to t - l + i. With l 2 and t 5, the first
      // query sees keys 0-3 and the second 0-4.
      auto tri = mx::astype(
          mx::tri(static_cast<int>(l), static_cast<int>(t), static_cast<int>(t - l), mx::float32),
          mx::bool_);
      scores = mx::where(mx::reshape(tri, {1, 1, static_cast<int>(l), static_cast<int>(t)}), scores,
                         mx::array(kFill));
      break;
    }
    case Kind::none:
      break;
  }
  return scores;
}

}  // namespace

// Stores the new tokens first, then attends over everything stored. Key mode, mask kind and chunk
// length pick the kernel; all paths share the coded values and return [B, H, L, D] in the dtype of
// the queries.
mx::array TurboQuantKVCache::compressedAttention(const mx::array& queries, const mx::array& keys,
                                                 const mx::array& values, float scale,
                                                 const AttentionMaskMode& mask) {
  const int b = queries.shape(0), hq = queries.shape(1), l = queries.shape(2);
  const int hkv = keys.shape(1), d = keys.shape(3);
  // Query heads per key/value head, such as 4 for 32 over 8; hq must be a multiple of hkv.
  const int r = hq / hkv;

  // A fresh cache whose first tokens come this way has no raw phase: it is compressed from
  // here on, so a later multi-token chunk also goes through the codes, not the raw buffers.
  if (!isCompressed_) {
    compressRawCache();
    isCompressed_ = true;
  }
  encodeNewToken(keys, values);
  // Read after encoding so that the new tokens count among the keys; t - l is then the number of
  // earlier ones.
  const int64_t t = offset_;
  const int rows = b * hq * l;
  // For a single query, causal and none mean the same, since the newest token may see all t keys.
  const bool flashMask = mask.kind() == Kind::none || mask.kind() == Kind::causal;

  auto vCodes = byHead(*valPackedMSE_, t);
  auto vNorms = byHead(*valNorms_, t);
  const auto& vCodebook = valueMSECodec_->codebook();
  const auto& vRotation = valueMSECodec_->rotation();

  // The value kernel sums in rotated coordinates. Rotation is linear, so turning the finished sum
  // back once replaces turning back every value.
  auto finishScores = [&](mx::array scores) {
    auto p = mx::reshape(mx::softmax(scores, -1), {rows, static_cast<int>(t)});
    auto out = TurboQuantKernelOps::dispatchValueKernel(p, vCodes, vNorms, vCodebook, t, r, l,
                                                        valueBits_, d);
    return mx::matmul(mx::reshape(out, {b, hq, l, d}), vRotation);
  };

  // Only a starting value, as mx::array has no default constructor; each branch below assigns the
  // result.
  mx::array result = queries;
  if (!rawKeyMode_ && !affineKeyMode_) {
    // Queries get the same rotation as the coded keys. An orthogonal rotation preserves dot
    // products, so the keys never have to be rotated back.
    auto q = mx::multiply(mx::matmul(mx::astype(queries, mx::float32), keyMSECodec_->rotationT()),
                          mx::array(scale));
    // Applied after the rotation, so these factors belong to rotated coordinates, not to the
    // original head dimensions.
    if (keyCalibScale_) q = mx::multiply(q, *keyCalibScale_);
    q = mx::reshape(q, {rows, d});
    auto kCodes = byHead(*keyPackedMSE_, t);
    auto kNorms = byHead(*keyNorms_, t);
    const auto& kCodebook = keyMSECodec_->codebook();
    if (flashMask && l == 1) {
      result = mx::reshape(TurboQuantKernelOps::turboFlashAttention(
                               q, kCodes, kNorms, kCodebook, vCodes, vNorms, vCodebook, t, r,
                               keyBits_, valueBits_, d, vRotation),
                           {b, hq, 1, d});
    } else if (mask.kind() == Kind::causal) {
      // Reached only for chunks of several tokens; t - l tells the kernel how many earlier keys
      // even the first query may see.
      result = mx::reshape(TurboQuantKernelOps::turboFlashAttentionCausal(
                               q, kCodes, kNorms, kCodebook, vCodes, vNorms, vCodebook, t, r,
                               keyBits_, valueBits_, d, l, t - l, vRotation),
                           {b, hq, l, d});
    } else {
      // Handles explicit masks, and unmasked chunks of more than one token, for which applyMask()
      // changes nothing.
      auto scores = TurboQuantKernelOps::dispatchScoreKernel(q, kCodes, kNorms, kCodebook, t, r, l,
                                                             keyBits_, d);
      scores = applyMask(mx::reshape(scores, {b, hq, l, static_cast<int>(t)}), mask, l, t);
      result = finishScores(scores);
    }
  } else if (flashMask && l == 1) {
    // The scale takes the dtype of the queries, since a float32 factor would promote
    // half-precision queries.
    auto q = mx::reshape(mx::multiply(queries, mx::array(scale, queries.dtype())), {b * hq, d});
    TurboFlashPartials partials =
        affineKeyMode_
            ? TurboQuantKernelOps::dispatchFlashPass1AffineKeys(
                  q, byHead(*affKeyW_, t), byHead(*affKeyScales_, t), byHead(*affKeyBiases_, t),
                  vCodes, vNorms, vCodebook, t, r, valueBits_, d, keyGroupSize_)
            : TurboQuantKernelOps::dispatchFlashPass1RawKeys(
                  q, byHead(*rawKeys_, t), vCodes, vNorms, vCodebook, t, r, valueBits_, d);
    // (t + 63) / 64 rounds up: 64 tokens give 1 and 65 give 2, so a partly filled last block is
    // still counted.
    result = mx::reshape(
        TurboQuantKernelOps::dispatchFlashPass2(partials, d, (t + 63) / 64, b * hq, vRotation),
        {b, hq, 1, d});
  } else {
    mx::array scores = queries;
    if (affineKeyMode_) {
      auto q = mx::multiply(mx::astype(queries, mx::float32), mx::array(scale));
      auto w = tokenPrefix(*affKeyW_, t);
      auto s = tokenPrefix(*affKeyScales_, t);
      auto bs = tokenPrefix(*affKeyBiases_, t);
      // With shared key heads, the queries split into groups of r and the keys get an axis of size
      // 1 to broadcast over, which avoids copying them. For r 1 the shapes already match.
      if (r >= 2) {
        q = mx::reshape(q, {b, hkv, r, l, d});
        w = mx::expand_dims(w, -3);
        s = mx::expand_dims(s, -3);
        bs = mx::expand_dims(bs, -3);
      }
      scores = nn::quantizedMatmul(q, w, s, bs, true, static_cast<int>(keyGroupSize_), 8, "affine",
                                   {.roundActivations = false});
      if (r >= 2) scores = mx::reshape(scores, {b, hq, l, static_cast<int>(t)});
    } else {
      auto k = tokenPrefix(*rawKeys_, t);
      if (r >= 2) {
        // Repeats each key head r times in a row, so two heads with r 2 become 0, 0, 1, 1,
        // matching the grouping used for affine keys.
        k = mx::reshape(mx::repeat(mx::expand_dims(k, 2), r, 2), {b, hq, static_cast<int>(t), d});
      }
      scores = mx::multiply(mx::matmul(mx::astype(queries, mx::float32),
                                       mx::swapaxes(mx::astype(k, mx::float32), -1, -2)),
                            mx::array(scale));
    }
    result = finishScores(applyMask(scores, mask, l, t));
  }
  // The scores are computed in float32, so lower-precision callers get their own dtype back here.
  if (result.dtype() != queries.dtype()) result = mx::astype(result, queries.dtype());
  return result;
}

}  // namespace corlith

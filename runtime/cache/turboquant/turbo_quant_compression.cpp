// The compressed phase of TurboQuantKVCache: compressing the raw prompt in one pass and
// encoding every later step's keys and values on arrival.
#include <mlx/mlx.h>

#include "platform/error/error.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/turboquant/turbo_quant_kv_cache.h"
#include "runtime/nn/turbo_quant_kernel_ops.h"

namespace corlith {

namespace mx = mlx::core;

namespace turbo_detail {
// Repeated here because no header declares them; the definitions are in turbo_quant_kv_cache.cpp,
// and a signature changed in one place must be changed in the other.
int64_t alignedTokens(int64_t n);
mx::array tokenPrefix(const mx::array& a, int64_t n);
mx::array writeTokens(const mx::array& buffer, const mx::array& update, int64_t at);
}  // namespace turbo_detail

using namespace turbo_detail;

namespace {

// Both branches take [n, headDim] rows and return the packed codes and the norms. A codec with WHT
// enabled and signs present goes to the WHT kernel; any other passes its rotation matrix instead.
std::pair<mx::array, mx::array> fusedEncodeDispatch(const mx::array& input, const MSECodec& codec,
                                                    int64_t headDim) {
  if (codec.useWHT() && codec.whtSigns())
    return TurboQuantKernelOps::fusedEncodeWHT(input, *codec.whtSigns(), codec.boundaries(),
                                               codec.codebook(), codec.bits(), headDim);
  return TurboQuantKernelOps::fusedEncode(input, codec.rotation(), codec.boundaries(),
                                          codec.codebook(), codec.bits(), headDim);
}

// Keeps the dtype and every axis but the token axis, so the template can be a single step's array
// while the result has room for many tokens.
mx::array zerosLike(const mx::array& like, int64_t tokens) {
  auto shape = like.shape();
  shape[2] = static_cast<int>(tokens);
  return mx::zeros(shape, like.dtype());
}

// A [B, H, C, ...] buffer that can hold `end` tokens, keeping positions 0 ..< prev.
mx::array grown(const std::optional<mx::array>& old, const mx::array& like, int64_t prev,
                int64_t capacity) {
  // Spare slots behind prev are not carried over. With prev = 0 the old buffer is ignored, so the
  // first step and a regrowth share this path.
  auto fresh = zerosLike(like, capacity);
  if (old && prev >= 1) fresh = writeTokens(fresh, tokenPrefix(*old, prev), 0);
  return fresh;
}

std::vector<mx::array> affineQuantize(const mx::array& keys, int64_t groupSize) {
  auto q = mx::quantize(keys, static_cast<int>(groupSize), 8, "affine");
  // Callers index q[2] without looking, so a result with no biases gets zeros shaped like the
  // scales.
  if (q.size() < 3) q.push_back(mx::zeros_like(q[1]));
  return q;
}

}  // namespace

// Normalises every key to unit length, rotates it with the codec, and compares the standard
// deviation of each coordinate with their mean. For example, a deviation of 0.10 against a mean of
// 0.08 gives a scale of 1.25.
std::optional<mx::array> computeKeyCalibrationScale(const mx::array& allKeys,
                                                    const MSECodec& codec) {
  const int64_t d = allKeys.shape(-1);
  const int64_t n = static_cast<int64_t>(allKeys.size()) / std::max<int64_t>(d, 1);
  if (n < 32) return std::nullopt;
  auto k = mx::astype(allKeys, mx::float32);
  // Norms keep their last axis so that they broadcast in the division below, where the 1e-8 floor
  // protects all-zero keys.
  auto norms = mx::sqrt(mx::sum(mx::square(k), -1, true));
  auto rotated = mx::reshape(
      mx::matmul(mx::divide(k, mx::maximum(norms, mx::array(1e-8f))), codec.rotationT()),
      {static_cast<int>(n), static_cast<int>(d)});
  auto sd = mx::std(rotated, std::vector<int>{0}, false, 0);
  auto m = mx::mean(sd);
  auto scale =
      mx::clip(mx::divide(sd, mx::maximum(m, mx::array(1e-8f))), mx::array(0.25f), mx::array(4.0f));
  mx::eval(scale);
  // Reading the value on the CPU forces evaluation, which the branch needs. One coordinate that is
  // off by 0.1 or more is enough to keep the whole scale.
  float spread = mx::max(mx::abs(mx::subtract(scale, mx::array(1.0f)))).item<float>();
  if (spread >= 0.1f) return scale;
  return std::nullopt;
}

// The value codec is assigned last and doubles as the "already built" flag, so the head dimension
// of the first call settles both codecs. Values use seed_ + 1, so their codec is requested with a
// different seed from the keys. Raw and affine key modes leave the key codec empty.
void TurboQuantKVCache::ensureCodecs(int64_t headDim) {
  if (valueMSECodec_) return;
  if (!rawKeyMode_ && !affineKeyMode_) keyMSECodec_ = getOrCreateCodec(headDim, keyBits_, seed_);
  valueMSECodec_ = getOrCreateCodec(headDim, valueBits_, seed_ + 1);
}

// Replaces the requested group size with the resolved one, so later steps quantize with the size
// actually in use. A head dimension that fits no supported size ends in fatalError.
void TurboQuantKVCache::resolveAffineKeyGroupSize(int64_t headDim) {
  auto resolved = resolvedKVQuantizationGroupSize(
      static_cast<int>(keyGroupSize_), static_cast<int>(headDim), static_cast<int>(headDim));
  if (!resolved)
    fatalError(
        "TurboQuant affine key quantization requires head dimensions divisible by one of the "
        "supported group sizes (32, 64, 128). Requested group size: " +
        std::to_string(keyGroupSize_) + ". Key head dim: " + std::to_string(headDim) + ".");
  keyGroupSize_ = *resolved;
}

// With a calibration scale, rotation and packing are separate calls because the scale applies to
// rotated coordinates. The scale is fixed when the prompt is compressed and reused for later
// steps; changing it would make codes already stored disagree with new ones.
std::pair<mx::array, mx::array> TurboQuantKVCache::encodeKeys(const mx::array& rows) const {
  const int64_t d = rows.shape(-1);
  if (keyCalibScale_) {
    auto [rotated, lengths] = keyMSECodec_->rotatedUnit(mx::astype(rows, mx::float32));
    return TurboQuantKernelOps::fusedQuantizePackScaled(rotated, lengths, *keyCalibScale_,
                                                        keyMSECodec_->boundaries(),
                                                        keyMSECodec_->codebook(), keyBits_, d);
  }
  return fusedEncodeDispatch(rows, *keyMSECodec_, d);
}

// Moves the cache from the raw to the compressed phase once; a repeated call, or one on an empty
// cache, does nothing.
void TurboQuantKVCache::compressRawCache() {
  if (isCompressed_ || !rawKeys_ || !rawValues_ || offset_ <= 0) return;
  auto allKeys = tokenPrefix(*rawKeys_, offset_);
  auto allValues = tokenPrefix(*rawValues_, offset_);
  const int64_t headDim = allKeys.shape(-1);
  ensureCodecs(headDim);
  compressRawCacheInternal(allKeys, allValues, headDim);
  // Raw key mode goes on appending to rawKeys_, so that buffer and its rawAllocSteps_ must
  // survive. The other modes now hold their keys in compressed form and drop both raw buffers.
  if (rawKeyMode_) {
    rawValues_.reset();
  } else {
    rawKeys_.reset();
    rawValues_.reset();
    rawAllocSteps_ = 0;
  }
  isCompressed_ = true;
  mx::clear_cache();
}

// Encodes the whole prompt as n = B * H * T rows, then reshapes the codes back and writes them
// into zeroed buffers with spare room. The value codes are computed first but written last, after
// the key branch for the current mode.
void TurboQuantKVCache::compressRawCacheInternal(const mx::array& allKeys,
                                                 const mx::array& allValues, int64_t headDim) {
  if (!valueMSECodec_) return;
  const int b = allKeys.shape(0), h = allKeys.shape(1), t = allKeys.shape(2);
  const int d = static_cast<int>(headDim);
  const int n = b * h * t;
  // A prompt of 300 tokens gets 512 slots, so the next 212 tokens need no reallocation.
  const int c = static_cast<int>(alignedTokens(t));
  const int wv = static_cast<int>(TurboQuantKernelOps::packedWidth(valueBits_, headDim));
  auto [vCodes, vNorms] =
      fusedEncodeDispatch(mx::reshape(allValues, {n, d}), *valueMSECodec_, headDim);
  valPackedMSE_ = mx::zeros({b, h, c, wv}, mx::uint32);
  valNorms_ = mx::zeros({b, h, c}, mx::float32);
  std::vector<mx::array> toEvaluate;
  if (affineKeyMode_) {
    resolveAffineKeyGroupSize(headDim);
    auto q = affineQuantize(allKeys, keyGroupSize_);
    affKeyW_ = writeTokens(zerosLike(q[0], c), q[0], 0);
    affKeyScales_ = writeTokens(zerosLike(q[1], c), q[1], 0);
    affKeyBiases_ = writeTokens(zerosLike(q[2], c), q[2], 0);
    toEvaluate = {*affKeyW_, *affKeyScales_, *affKeyBiases_};
  } else if (!rawKeyMode_) {
    if (!keyMSECodec_) return;
    const int wk = static_cast<int>(TurboQuantKernelOps::packedWidth(keyBits_, headDim));
    // Must come before encodeKeys(), which reads keyCalibScale_ to choose its path.
    keyCalibScale_ = computeKeyCalibrationScale(allKeys, *keyMSECodec_);
    auto [kCodes, kNorms] = encodeKeys(mx::reshape(allKeys, {n, d}));
    keyPackedMSE_ =
        writeTokens(mx::zeros({b, h, c, wk}, mx::uint32), mx::reshape(kCodes, {b, h, t, wk}), 0);
    keyNorms_ = writeTokens(mx::zeros({b, h, c}, mx::float32), mx::reshape(kNorms, {b, h, t}), 0);
    toEvaluate = {*keyPackedMSE_, *keyNorms_};
  }
  valPackedMSE_ = writeTokens(*valPackedMSE_, mx::reshape(vCodes, {b, h, t, wv}), 0);
  valNorms_ = writeTokens(*valNorms_, mx::reshape(vNorms, {b, h, t}), 0);
  compressedAllocSteps_ = c;
  toEvaluate.push_back(*valPackedMSE_);
  toEvaluate.push_back(*valNorms_);
  // MLX is lazy: without this, the new arrays would keep the raw prompt alive through their
  // pending graph after the caller resets it.
  mx::eval(toEvaluate);
}

// Encodes one step, grows the buffers if they are too short, then writes at the old offset. On an
// empty cache compressedAllocSteps_ is 0, so the growth branch creates the buffers before anything
// dereferences them.
void TurboQuantKVCache::encodeNewToken(const mx::array& keys, const mx::array& values) {
  const int64_t headDim = keys.shape(-1);
  ensureCodecs(headDim);
  if (!valueMSECodec_) return;
  const int b = keys.shape(0), h = keys.shape(1), s = keys.shape(2);
  const int d = static_cast<int>(headDim);
  const int n = b * h * s;
  // The old offset is captured here because offset_ advances before the writes, and those must
  // still land at prev.
  const int64_t prev = offset_, end = prev + s;
  const int wv = static_cast<int>(TurboQuantKernelOps::packedWidth(valueBits_, headDim));
  auto [vc, vn] = fusedEncodeDispatch(mx::reshape(values, {n, d}), *valueMSECodec_, headDim);
  auto vCodes = mx::reshape(vc, {b, h, s, wv});
  auto vNorms = mx::reshape(vn, {b, h, s});
  // Capacity follows the new end: prev = 500 with 20 new tokens gives end = 520 and 768 slots.
  const int64_t capacity = alignedTokens(end);
  // Shared by the three key modes. Values and compressed keys use one capacity counter, so they
  // have to grow together, before that counter is raised.
  auto growValues = [&] {
    valPackedMSE_ = grown(valPackedMSE_, vCodes, prev, capacity);
    valNorms_ = grown(valNorms_, vNorms, prev, capacity);
  };

  if (affineKeyMode_) {
    resolveAffineKeyGroupSize(headDim);
    auto q = affineQuantize(keys, keyGroupSize_);
    if (compressedAllocSteps_ < end) {
      affKeyW_ = grown(affKeyW_, q[0], prev, capacity);
      affKeyScales_ = grown(affKeyScales_, q[1], prev, capacity);
      affKeyBiases_ = grown(affKeyBiases_, q[2], prev, capacity);
      growValues();
      compressedAllocSteps_ = capacity;
    }
    offset_ = static_cast<int>(end);
    affKeyW_ = writeTokens(*affKeyW_, q[0], prev);
    affKeyScales_ = writeTokens(*affKeyScales_, q[1], prev);
    affKeyBiases_ = writeTokens(*affKeyBiases_, q[2], prev);
  } else if (rawKeyMode_) {
    // Raw keys have their own counter because the two capacities can differ. Two raw updates of
    // 300 tokens leave 812 raw slots, while compressing those 600 tokens allocates 768.
    if (rawAllocSteps_ < end) {
      rawKeys_ = grown(prev >= 1 ? rawKeys_ : std::nullopt, keys, prev, capacity);
      rawAllocSteps_ = capacity;
    }
    if (compressedAllocSteps_ < end) {
      growValues();
      compressedAllocSteps_ = capacity;
    }
    offset_ = static_cast<int>(end);
    rawKeys_ = writeTokens(*rawKeys_, keys, prev);
  } else {
    if (!keyMSECodec_) return;
    const int wk = static_cast<int>(TurboQuantKernelOps::packedWidth(keyBits_, headDim));
    auto [kc, kn] = encodeKeys(mx::reshape(keys, {n, d}));
    auto kCodes = mx::reshape(kc, {b, h, s, wk});
    auto kNorms = mx::reshape(kn, {b, h, s});
    if (compressedAllocSteps_ < end) {
      keyPackedMSE_ = grown(keyPackedMSE_, kCodes, prev, capacity);
      keyNorms_ = grown(keyNorms_, kNorms, prev, capacity);
      growValues();
      compressedAllocSteps_ = capacity;
    }
    offset_ = static_cast<int>(end);
    keyPackedMSE_ = writeTokens(*keyPackedMSE_, kCodes, prev);
    keyNorms_ = writeTokens(*keyNorms_, kNorms, prev);
  }
  // Common tail for all key modes; growth has already made room for positions prev to end - 1.
  valPackedMSE_ = writeTokens(*valPackedMSE_, vCodes, prev);
  valNorms_ = writeTokens(*valNorms_, vNorms, prev);
}

}  // namespace corlith

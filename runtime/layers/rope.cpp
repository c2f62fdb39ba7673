/*
 * Builds rotary position embeddings from a scaling config and applies them to attention inputs.
 * initializeRope chooses a layer by type name. Plain RoPE passes a base and a position scale to
 * the rotation, while the other layers pass an array of periods prepared in their constructors;
 * DynamicNTKRoPE recomputes its array for long sequences. YaRN and longrope also scale the
 * features they rotate. Layers accept one integer offset or an array of offsets, and
 * applyRotaryPosition picks the overload from what the cache reports.
 */
#include "runtime/layers/rope.h"

#include <mlx/fast.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "runtime/cache/kv_cache.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/nn/rope_kernel.h"

namespace corlith {

namespace mx = mlx::core;

namespace {

// One unit in the last place below the single nearest to π, as the reference tables use.
constexpr float kPi = 3.14159250f;

// Periods replace the base, which is passed as nullopt because the MLX rotation takes one or the
// other. The position scale stays 1, as any stretching is already in the periods. The integer
// overload goes through nn::rope and the array overload through mx::fast::rope.
mx::array rotate(const mx::array& x, int dims, bool traditional, const mx::array& periods,
                 int offset) {
  return nn::rope(x, dims, traditional, std::nullopt, 1.0f, offset, periods);
}
mx::array rotate(const mx::array& x, int dims, bool traditional, const mx::array& periods,
                 const mx::array& offsets) {
  return mx::fast::rope(x, dims, traditional, std::nullopt, 1.0f, offsets, periods);
}

// x with its first `dims` features of the last axis multiplied by s.
mx::array scaleLeading(const mx::array& x, int dims, float s) {
  // With dims 32 and 64 features, only the first 32 are multiplied, matching the part that gets
  // rotated. The scalar is made in x's dtype so that half-precision input is not promoted.
  int last = x.shape(-1);
  if (dims >= last) return mx::multiply(x, mx::array(s, x.dtype()));
  auto parts = mx::split(x, mx::Shape{dims}, -1);
  return mx::concatenate({mx::multiply(parts[0], mx::array(s, x.dtype())), parts[1]}, -1);
}

std::optional<float> floatEntry(const RoPEScalingConfig& c, const std::string& key) {
  auto it = c.find(key);
  if (it == c.end()) return std::nullopt;
  return it->second.asFloat();
}

std::optional<int64_t> intEntry(const RoPEScalingConfig& c, const std::string& key) {
  auto it = c.find(key);
  if (it == c.end()) return std::nullopt;
  return it->second.asInt();
}

// An integer setting that some converters write as a float with a whole value (8192.0).
std::optional<int64_t> wholeNumberEntry(const RoPEScalingConfig& c, const std::string& key) {
  // An integer reading is preferred. Otherwise 8192.0 gives 8192, while 8192.5, infinity, NaN and
  // magnitudes from 2^31 up give nullopt and leave the caller to its default. The bound keeps
  // values taken from a float within the int that the caller casts to.
  if (auto i = intEntry(c, key)) return i;
  auto it = c.find(key);
  if (it == c.end()) return std::nullopt;
  auto f = it->second.get<float>();
  if (f && std::isfinite(*f) && std::trunc(*f) == *f && std::fabs(*f) < 2147483648.0f)
    return static_cast<int64_t>(*f);
  return std::nullopt;
}

std::optional<std::vector<float>> floatsEntry(const RoPEScalingConfig& c, const std::string& key) {
  auto it = c.find(key);
  if (it == c.end()) return std::nullopt;
  return it->second.asFloats();
}

// Even steps over dims: count 8 and dims 8 give 0, 0.25, 0.5, 0.75. The two are separate so that a
// partial rotation can take fewer exponents while still dividing by the full width.
mx::array exponents(int count, int dims) {
  return mx::divide(mx::arange(0, count, 2, mx::float32), mx::array(static_cast<float>(dims)));
}

}  // namespace

// One period per feature pair, with the pair turning by position / period radians. Dims 8 and base
// 10000 give 1, 10, 100, 1000, so later pairs turn more slowly and a larger period means slower
// rotation.
mx::array ropeBasePeriods(int dims, float base) {
  return mx::power(mx::array(base, mx::float32), exponents(dims, dims));
}

// --- RoPE --------------------------------------------------------------------------------

RoPE::RoPE(int dims, bool traditional, float base, float scale)
    : dims(dims), traditional(traditional), base(base), scale(scale) {}

mx::array RoPE::operator()(const mx::array& x, int offset) const {
  return nn::rope(x, dims, traditional, base, scale, offset);
}
mx::array RoPE::operator()(const mx::array& x, const mx::array& offsets) const {
  return mx::fast::rope(x, dims, traditional, base, scale, offsets);
}

// --- Llama3RoPE --------------------------------------------------------------------------

namespace {
// Stretches slow pairs by factor, leaves fast pairs alone and blends those between. With factor 8,
// low 1, high 4 and an original length of 8192, wavelengths above 8192 are stretched, those below
// 2048 are kept, and the band between them is interpolated.
mx::array llama3Periods(int dims, float base, const std::optional<RoPEScalingConfig>& config) {
  if (!config) throw ModelFactoryError::invalidConfiguration("Llama3RoPE requires scaling_config");
  float factor = floatEntry(*config, "factor").value_or(1.0f);
  requirePositiveRoPEFactor("llama3", factor);
  float low = floatEntry(*config, "low_freq_factor").value_or(1.0f);
  float high = floatEntry(*config, "high_freq_factor").value_or(4.0f);
  float old = floatEntry(*config, "original_max_position_embeddings").value_or(8192.0f);

  auto p = ropeBasePeriods(dims, base);
  // The wavelength is the number of positions in one full turn, which is what the limits below are
  // compared with.
  auto w = mx::multiply(mx::array(2.0f * kPi), p);
  float lowWavelen = old / low;
  float highWavelen = old / high;
  auto p1 = mx::where(mx::greater(w, mx::array(lowWavelen)), mx::multiply(p, mx::array(factor)), p);
  auto medium =
      mx::logical_and(mx::greater(w, mx::array(highWavelen)), mx::less(w, mx::array(lowWavelen)));
  // s falls from 1 at the short limit to 0 at the long one. In the example above, a wavelength of
  // 4096 gives (2 - 1) / 3 = 1/3.
  auto s = mx::divide(mx::subtract(mx::divide(mx::array(old), w), mx::array(low)),
                      mx::array(high - low));
  // Inside the band p1 still equals p, so this divides the plain period by a weighted mean of
  // 1/factor and 1. For s = 1/3 and factor 8 the divisor is about 0.417, a stretch of 2.4; at s =
  // 1 the stretch is 1 and at s = 0 it is 8, which meets both neighbours without a jump.
  auto smooth =
      mx::divide(p1, mx::add(mx::divide(mx::subtract(mx::array(1.0f), s), mx::array(factor)), s));
  return mx::where(medium, smooth, p1);
}
}  // namespace

Llama3RoPE::Llama3RoPE(int dims, int maxPositionEmbeddings, bool traditional, float base,
                       const std::optional<RoPEScalingConfig>& scalingConfig)
    : dims(dims),
      maxPositionEmbeddings(maxPositionEmbeddings),
      traditional(traditional),
      periods_(llama3Periods(dims, base, scalingConfig)) {
  // Evaluated now: MLX keeps an unevaluated array on the thread that built it, and models are
  // often built on another thread than the one that runs them.
  mx::eval(periods_);
}

mx::array Llama3RoPE::operator()(const mx::array& x, int offset) const {
  return rotate(x, dims, traditional, periods_, offset);
}
mx::array Llama3RoPE::operator()(const mx::array& x, const mx::array& offsets) const {
  return rotate(x, dims, traditional, periods_, offsets);
}

// --- ProportionalRoPE --------------------------------------------------------------------

ProportionalRoPE::ProportionalRoPE(int dims, bool traditional, float base,
                                   const std::optional<RoPEScalingConfig>& scalingConfig)
    : dims(dims), traditional(traditional) {
  float factor = 1.0f, partial = 1.0f;
  if (scalingConfig) {
    factor = floatEntry(*scalingConfig, "factor").value_or(1.0f);
    partial = floatEntry(*scalingConfig, "partial_rotary_factor").value_or(1.0f);
  }
  // Truncating half the width and then doubling keeps the count even: dims 128 with a partial
  // factor of 0.25 gives 16 pairs, so 32 rotated features.
  float product = partial * static_cast<float>(dims) * 0.5f;
  rotatedDims = 2 * static_cast<int>(std::trunc(product));
  // The exponents still divide by the full dims, so the rotated pairs keep the periods they would
  // have in a full rotation, times factor. With nothing to rotate, periods_ stays empty and apply
  // returns its input.
  if (rotatedDims > 0)
    periods_ = mx::multiply(mx::array(factor),
                            mx::power(mx::array(base, mx::float32), exponents(rotatedDims, dims)));
  if (periods_) mx::eval(*periods_);
}

// One body serves both offset kinds; the rotate overload is chosen by the type of Offset.
template <class Offset>
mx::array ProportionalRoPE::apply(const mx::array& x, const Offset& offset) const {
  if (!periods_) return x;
  int d = dims, r = rotatedDims;
  mx::array head = x;
  std::optional<mx::array> tail;
  // Features beyond dims are set aside and appended unchanged at the end.
  if (d < x.shape(-1)) {
    auto parts = mx::split(x, mx::Shape{d}, -1);
    head = parts[0];
    tail = parts[1];
  }
  // The first r/2 features of each half are gathered, rotated as one block and put back. With d =
  // 8 and r = 4, features 0, 1, 4, 5 are rotated and 2, 3, 6, 7 pass through. In the
  // non-traditional layout this pairs 0 with 4 and 1 with 5, the same partners a rotation over all
  // 8 would use.
  auto halves = mx::split(head, mx::Shape{d / 2}, -1);
  auto left = mx::split(halves[0], mx::Shape{r / 2}, -1);
  auto right = mx::split(halves[1], mx::Shape{r / 2}, -1);
  auto rotated =
      rotate(mx::concatenate({left[0], right[0]}, -1), r, traditional, *periods_, offset);
  auto ab = mx::split(rotated, mx::Shape{r / 2}, -1);
  // The order here must mirror the splits above, or rotated features would land in the other
  // half's positions.
  std::vector<mx::array> pieces = {ab[0], left[1], ab[1], right[1]};
  if (tail) pieces.push_back(*tail);
  return mx::concatenate(pieces, -1);
}

mx::array ProportionalRoPE::operator()(const mx::array& x, int offset) const {
  return apply(x, offset);
}
mx::array ProportionalRoPE::operator()(const mx::array& x, const mx::array& offsets) const {
  return apply(x, offsets);
}

// --- YarnRoPE ----------------------------------------------------------------------------

YarnRoPE::YarnRoPE(int dimensions, bool traditional, int /*maxPositionEmbeddings*/, float base,
                   float scalingFactor, int originalMaxPositionEmbeddings, float betaFast,
                   float betaSlow, float mscaleArg, float mscaleAllDim, bool truncate)
    : dimensions(dimensions), traditional(traditional), mscale(1.0f), periods_(mx::array(0.0f)) {
  requirePositiveRoPEFactor("yarn", scalingFactor);
  if (dimensions % 2 != 0)
    throw ModelFactoryError::invalidConfiguration("YarnRoPE requires an even number of dimensions");
  // The magnitude is a ratio of two log terms, so equal mscale arguments cancel to 1. With 1 and 0
  // and a factor of 32 it is 0.1 · ln 32 + 1, about 1.347.
  if (scalingFactor > 1.0f) {
    float lnFactor = std::log(scalingFactor);
    mscale = (0.1f * mscaleArg * lnFactor + 1.0f) / (0.1f * mscaleAllDim * lnFactor + 1.0f);
  }
  const float d = static_cast<float>(dimensions);
  const float orig = static_cast<float>(originalMaxPositionEmbeddings);
  // Solves for the fractional pair index that makes beta full turns over the original length. With
  // d = 128, base 10000 and length 4096, beta 32 gives about 20.9 and beta 1 about 45.0.
  auto correction = [&](float beta) {
    return d * std::log(orig / (beta * 2.0f * kPi)) / (2.0f * std::log(base));
  };
  float lowF = correction(betaFast);
  float highF = correction(betaSlow);
  // Rounding outwards widens the blend band: 20.9 and 45.03 become 20 and 46.
  if (truncate) {
    lowF = std::floor(lowF);
    highF = std::ceil(highF);
  }
  const float limit = 9.2233720e18f;
  // A base of 1 makes the divisor zero and an original length of 0 takes the log of zero. Such
  // bounds are refused here, before they can enter the ramp and spoil the periods.
  if (!std::isfinite(lowF) || !std::isfinite(highF) || std::fabs(lowF) >= limit ||
      std::fabs(highF) >= limit)
    throw ModelFactoryError::invalidConfiguration("YarnRoPE correction range is not finite");
  float lowValue = std::max(lowF, 0.0f);
  float highValue = std::min(highF, static_cast<float>(dimensions - 1));
  // Equal bounds would make the ramp divide by zero, so the upper one is nudged to leave a very
  // steep step.
  if (highValue == lowValue) highValue += 0.001f;
  auto j = mx::arange(0, dimensions / 2, 1, mx::float32);
  // The ramp is 0 up to the lower index and 1 from the upper one, so its complement, the mask, is
  // 1 for fast pairs that keep their plain period and 0 for slow pairs that are fully stretched.
  auto ramp =
      mx::clip(mx::divide(mx::subtract(j, mx::array(lowValue)), mx::array(highValue - lowValue)),
               mx::array(0.0f), mx::array(1.0f));
  auto mask = mx::subtract(mx::array(1.0f), ramp);
  auto extra = ropeBasePeriods(dimensions, base);
  auto inter = mx::multiply(mx::array(scalingFactor), extra);
  // This blends frequencies, not periods: 1/period = mask / extra + (1 - mask) / inter. With extra
  // 10, inter 40 and mask 0.5 the result is 400 / 25 = 16, whose inverse 0.0625 is the mean of 0.1
  // and 0.025.
  periods_ = mx::divide(
      mx::multiply(inter, extra),
      mx::add(mx::multiply(inter, mask), mx::multiply(extra, mx::subtract(mx::array(1.0f), mask))));
  mx::eval(periods_);
}

mx::array YarnRoPE::operator()(const mx::array& x, int offset) const {
  // Read on each call because initializeRope may replace mscale after construction. A rotation is
  // linear, so scaling before it equals scaling after it; a value of 1 skips the extra ops.
  auto y = mscale != 1.0f ? scaleLeading(x, dimensions, mscale) : x;
  return rotate(y, dimensions, traditional, periods_, offset);
}
mx::array YarnRoPE::operator()(const mx::array& x, const mx::array& offsets) const {
  auto y = mscale != 1.0f ? scaleLeading(x, dimensions, mscale) : x;
  return rotate(y, dimensions, traditional, periods_, offsets);
}

// --- DynamicNTKRoPE ---------------------------------------------------------------------

DynamicNTKRoPE::DynamicNTKRoPE(int dimensions, bool traditional, float base, float factor,
                               int maxPositionEmbeddings)
    : dimensions(dimensions),
      traditional(traditional),
      base(base),
      factor(factor),
      maxPositionEmbeddings(maxPositionEmbeddings),
      periods_(mx::array(0.0f)) {
  requirePositiveRoPEFactor("dynamic", factor);
  // The growth exponent in periodsFor is d / (d - 2), which has no value at 2.
  if (dimensions <= 2 || dimensions % 2 != 0)
    throw ModelFactoryError::invalidConfiguration(
        "dynamic rotary scaling requires an even number of dimensions above 2");
  if (maxPositionEmbeddings <= 0)
    throw ModelFactoryError::invalidConfiguration(
        "dynamic rotary scaling requires a positive max_position_embeddings");
  periods_ = ropeBasePeriods(dimensions, base);
  mx::eval(periods_);
}

// Up to the limit the stored periods are reused; beyond it the base grows with the length. With 4
// dimensions, base 10000, factor 2 and limit 2048, 4096 positions give (2 · 2 - 1)^2 = 9 and so a
// base of 90000. At exactly the limit the bracket is factor - (factor - 1) = 1, so the change
// starts smoothly.
mx::array DynamicNTKRoPE::periodsFor(int positions) const {
  if (positions <= maxPositionEmbeddings) return periods_;
  const double d = dimensions;
  const double grown =
      static_cast<double>(base) *
      std::pow(static_cast<double>(factor) * positions / maxPositionEmbeddings - (factor - 1.0),
               d / (d - 2.0));
  return ropeBasePeriods(dimensions, static_cast<float>(grown));
}

mx::array DynamicNTKRoPE::operator()(const mx::array& x, int offset) const {
  // The count covers the positions before x as well as x itself, whose length is on axis -2.
  return rotate(x, dimensions, traditional, periodsFor(offset + x.shape(-2)), offset);
}
mx::array DynamicNTKRoPE::operator()(const mx::array& x, const mx::array& offsets) const {
  // One period array serves the whole batch, so the row with the largest offset sets it for the
  // shorter rows too. Reading the value with item forces the offsets to be evaluated during this
  // call.
  int furthest = mx::max(mx::astype(offsets, mx::int32)).item<int>();
  return rotate(x, dimensions, traditional, periodsFor(furthest + x.shape(-2)), offsets);
}

// --- DynamicNTKAlphaRoPE -----------------------------------------------------------------

DynamicNTKAlphaRoPE::DynamicNTKAlphaRoPE(int dimensions, float base, float scalingAlpha,
                                         bool traditional)
    : dimensions(dimensions), traditional(traditional), periods_(mx::array(0.0f)) {
  if (dimensions % 2 != 0)
    throw ModelFactoryError::invalidConfiguration(
        "DynamicNTKAlphaRoPE requires an even number of dimensions");
  float d = static_cast<float>(dimensions);
  // The base is enlarged once, whatever the sequence length: 4 dimensions and alpha 3 multiply it
  // by 3^2 = 9, while alpha 1 leaves it as it was.
  float scaledBase = base * std::pow(scalingAlpha, d / (d - 2.0f));
  periods_ = ropeBasePeriods(dimensions, scaledBase);
  mx::eval(periods_);
}

mx::array DynamicNTKAlphaRoPE::operator()(const mx::array& x, int offset) const {
  return rotate(x, dimensions, traditional, periods_, offset);
}
mx::array DynamicNTKAlphaRoPE::operator()(const mx::array& x, const mx::array& offsets) const {
  return rotate(x, dimensions, traditional, periods_, offsets);
}

// --- SuScaledRoPE ------------------------------------------------------------------------

namespace {
mx::array factorPeriods(const std::vector<float>& factors, int dimensions, float base,
                        const char* key) {
  const int pairs = dimensions / 2;
  const int n = static_cast<int>(factors.size());
  // Either one factor that broadcasts over the pairs or one factor per pair: 96 dimensions accept
  // 1 or 48 entries. Other lengths are refused before the multiplication.
  if (n != 1 && n != pairs)
    throw ModelFactoryError::invalidConfiguration(std::string("longrope ") + key + " must have " +
                                                  std::to_string(pairs) + " entries");
  auto f = mx::array(factors.data(), {n}, mx::float32);
  auto p = mx::multiply(f, ropeBasePeriods(dimensions, base));
  mx::eval(p);
  return p;
}
}  // namespace

// Magnitude correction for an extended context, as a ratio of logs: factor 32 over 4096 original
// positions gives sqrt(1 + 5/12), about 1.19. Factors up to 1 need no correction.
float longRopeAttentionFactor(float factor, int originalMaxPositionEmbeddings) {
  if (factor <= 1.0f) return 1.0f;
  return std::sqrt(1.0f +
                   std::log(factor) / std::log(static_cast<float>(originalMaxPositionEmbeddings)));
}

std::optional<float> statedLongRopeAttentionFactor(std::optional<float> attentionFactor,
                                                   std::optional<float> factor,
                                                   int originalMaxPositionEmbeddings) {
  // A stated attention factor wins over one computed from the stretch factor. With neither,
  // nullopt tells the SuScaledRoPE constructor to derive it from its two lengths.
  if (attentionFactor) return attentionFactor;
  if (factor) return longRopeAttentionFactor(*factor, originalMaxPositionEmbeddings);
  return std::nullopt;
}

SuScaledRoPE::SuScaledRoPE(int dimensions, float base, int maxPositionEmbeddings,
                           int originalMaxPositionEmbeddings, const std::vector<float>& shortFactor,
                           const std::vector<float>& longFactor, std::optional<float> shortMScale,
                           std::optional<float> longMScale, bool traditional)
    : dimensions(dimensions),
      originalMaxPositionEmbeddings(originalMaxPositionEmbeddings),
      traditional(traditional),
      scale(1.0f),
      shortScale(1.0f),
      periods_(mx::array(0.0f)),
      shortPeriods_(mx::array(0.0f)) {
  if (dimensions % 2 != 0)
    throw ModelFactoryError::invalidConfiguration(
        "SuScaledRoPE requires an even number of dimensions");
  periods_ = factorPeriods(longFactor, dimensions, base, "long_factor");
  shortPeriods_ = factorPeriods(shortFactor, dimensions, base, "short_factor");
  // The casts keep the ratio fractional; 131072 over 4096 gives 32. The result only fills in for a
  // scale the caller did not supply.
  float attention = longRopeAttentionFactor(
      static_cast<float>(maxPositionEmbeddings) / static_cast<float>(originalMaxPositionEmbeddings),
      originalMaxPositionEmbeddings);
  scale = longMScale.value_or(attention);
  shortScale = shortMScale.value_or(attention);
}

mx::array SuScaledRoPE::rotateAt(const mx::array& x, int lastPosition, const auto& offset) const {
  // lastPosition counts from zero, hence the + 1. With an original length of 4096 and offset 4090,
  // six new positions still use the short set and seven switch to the long one. Scale and periods
  // switch together for the whole of x.
  const bool beyond = lastPosition + 1 > originalMaxPositionEmbeddings;
  return rotate(scaleLeading(x, dimensions, beyond ? scale : shortScale), dimensions, traditional,
                beyond ? periods_ : shortPeriods_, offset);
}

mx::array SuScaledRoPE::operator()(const mx::array& x, int offset) const {
  return rotateAt(x, offset + x.shape(-2) - 1, offset);
}
mx::array SuScaledRoPE::operator()(const mx::array& x, const mx::array& offsets) const {
  // The furthest row decides, as one position count covers the whole batch.
  int furthest = mx::max(mx::astype(offsets, mx::int32)).item<int>();
  return rotateAt(x, furthest + x.shape(-2) - 1, offsets);
}

// --- factory -----------------------------------------------------------------------------

std::optional<std::string> ropeType(const RoPEScalingConfig& config) {
  // "type" takes precedence, and "rope_type" is consulted only when that key is absent. A value
  // that is not a string gives nullopt, which initializeRope treats as "default".
  auto it = config.find("type");
  if (it == config.end()) it = config.find("rope_type");
  if (it == config.end()) return std::nullopt;
  if (auto s = it->second.get<std::string>()) return *s;
  return std::nullopt;
}

std::shared_ptr<RoPELayer> initializeRope(int dims, float base, bool traditional,
                                          const std::optional<RoPEScalingConfig>& scalingConfig,
                                          std::optional<int> maxPositionEmbeddings) {
  std::string type = scalingConfig ? ropeType(*scalingConfig).value_or("default") : "default";
  if (type == "default") return std::make_shared<RoPE>(dims, traditional, base, 1.0f);
  // The dereference holds because an absent config resolves to "default" and has already returned.
  const RoPEScalingConfig& config = *scalingConfig;
  if (type == "linear") {
    auto factor = floatEntry(config, "factor");
    if (factor) requirePositiveRoPEFactor(type, *factor);
    // The factor is inverted because RoPE multiplies positions: factor 4 becomes 0.25, so position
    // 8 rotates as position 2.
    return std::make_shared<RoPE>(dims, traditional, base, factor ? 1.0f / *factor : 1.0f);
  }
  if (type == "proportional")
    return std::make_shared<ProportionalRoPE>(dims, traditional, base, config);
  if (type == "llama3")
    return std::make_shared<Llama3RoPE>(dims, maxPositionEmbeddings.value_or(2048), traditional,
                                        base, config);
  if (type == "dynamic") {
    auto factor = floatEntry(config, "factor");
    // The limit and factor are both needed to grow the base, so neither gets a default here.
    if (!factor) throw ModelFactoryError::invalidConfiguration("dynamic requires factor");
    if (!maxPositionEmbeddings)
      throw ModelFactoryError::invalidConfiguration("dynamic requires max_position_embeddings");
    return std::make_shared<DynamicNTKRoPE>(dims, traditional, base, *factor,
                                            *maxPositionEmbeddings);
  }
  if (type == "yarn" || type == "deepseek_yarn" || type == "telechat3-yarn") {
    const int original = static_cast<int>(
        wholeNumberEntry(config, "original_max_position_embeddings").value_or(4096));
    std::optional<float> factor = floatEntry(config, "factor");
    float mscale = floatEntry(config, "mscale").value_or(1.0f);
    float mscaleAllDim = floatEntry(config, "mscale_all_dim").value_or(0.0f);
    bool truncate = true;
    if (type == "yarn") {
      // Plain "yarn" can infer the factor from the two lengths, as 32768 / 4096 = 8. The other two
      // names skip this and fall back to 32 below, as does "yarn" when the lengths do not allow
      // the ratio.
      if (!factor && maxPositionEmbeddings && original > 0)
        factor = static_cast<float>(*maxPositionEmbeddings) / static_cast<float>(original);
      // The ratio of the two only when both are given; else the plain 0.1 ln(factor) + 1.
      if (mscale == 0.0f || mscaleAllDim == 0.0f) {
        mscale = 1.0f;
        mscaleAllDim = 0.0f;
      }
      if (auto it = config.find("truncate"); it != config.end())
        if (auto b = it->second.get<bool>()) truncate = *b;
    }
    auto rope = std::make_shared<YarnRoPE>(
        dims, traditional, maxPositionEmbeddings.value_or(2048), base, factor.value_or(32.0f),
        original, floatEntry(config, "beta_fast").value_or(32.0f),
        floatEntry(config, "beta_slow").value_or(1.0f), mscale, mscaleAllDim, truncate);
    // A stated attention factor replaces the magnitude the constructor computed; only plain "yarn"
    // honours it.
    if (type == "yarn")
      if (auto attention = floatEntry(config, "attention_factor")) rope->mscale = *attention;
    return rope;
  }
  if (type == "longrope") {
    auto original = intEntry(config, "original_max_position_embeddings");
    if (!original)
      throw ModelFactoryError::invalidConfiguration(
          "longrope requires original_max_position_embeddings");
    auto shortFactor = floatsEntry(config, "short_factor");
    if (!shortFactor)
      throw ModelFactoryError::invalidConfiguration("longrope requires short_factor");
    auto longFactor = floatsEntry(config, "long_factor");
    if (!longFactor) throw ModelFactoryError::invalidConfiguration("longrope requires long_factor");
    // Stricter than factorPeriods, which would also take a single broadcast entry; short_factor
    // keeps that freedom.
    if (static_cast<int>(longFactor->size()) != dims / 2)
      throw ModelFactoryError::invalidConfiguration("longrope long_factor must have " +
                                                    std::to_string(dims / 2) + " entries");
    // The same value goes to both the short and long scales, so a stated factor does not change
    // when the sequence crosses the original length.
    auto attention =
        statedLongRopeAttentionFactor(floatEntry(config, "attention_factor"),
                                      floatEntry(config, "factor"), static_cast<int>(*original));
    return std::make_shared<SuScaledRoPE>(dims, base, maxPositionEmbeddings.value_or(131072),
                                          static_cast<int>(*original), *shortFactor, *longFactor,
                                          attention, attention, traditional);
  }
  if (type == "mrope") {
    auto it = config.find("mrope_section");
    if (it != config.end()) {
      // An integer list such as [16, 24, 24] passes, while one with two entries is refused. The
      // sections do not reach the layer: what is returned is a plain RoPE with scale 1.
      if (auto xs = it->second.asInts();
          xs && (it->second.get<int64_t>() || it->second.get<std::vector<int64_t>>()) &&
          xs->size() != 3)
        throw ModelFactoryError::invalidConfiguration(
            "mrope_section must contain three positive integers");
    }
    return std::make_shared<RoPE>(dims, traditional, base, 1.0f);
  }
  throw ModelFactoryError::invalidConfiguration("Unsupported RoPE type: " + type);
}

// Zero, a negative or a non-finite factor rotates by nothing a model was trained with.
void requirePositiveRoPEFactor(const std::string& type, float factor) {
  // The finiteness test comes with the sign test because positive infinity would pass the latter
  // alone.
  if (std::isfinite(factor) && factor > 0.0f) return;
  char text[32];
  // to_chars writes no terminator, so the returned end pointer bounds the string; its shortest
  // round-trip form of a float fits the 32 bytes.
  auto end = std::to_chars(text, text + sizeof text, factor).ptr;
  throw ModelFactoryError::invalidConfiguration("rope_scaling factor " + std::string(text, end) +
                                                " is not a positive number (rope type '" + type +
                                                "')");
}

// --- application -------------------------------------------------------------------------

mx::array applyRotaryPosition(const RoPELayer& rope, const mx::array& x, const KVCache* cache) {
  // Without a cache, x starts at position 0. With one, the cache's own offset decides, including
  // whether it is a single number or one per row.
  if (!cache) return rope(x, 0);
  return applyRotaryPosition(rope, x, std::optional<RoPEOffset>(cache->ropeOffset()));
}

mx::array applyRotaryPosition(const RoPELayer& rope, const mx::array& x,
                              const std::optional<RoPEOffset>& offset) {
  if (!offset) return rope(x, 0);
  // Batched offsets select the array overload; a scalar takes the integer path, where the dynamic
  // and longrope layers need no array evaluation to find the last position.
  if (offset->isBatch()) return rope(x, offset->batchValue());
  return rope(x, offset->scalarValue());
}

}  // namespace corlith

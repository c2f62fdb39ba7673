/*
 * Each check either returns quietly or throws through one shared helper, so a caller can run them
 * in sequence with no result to test. The decoder check does this field by field, and the first
 * broken rule is the one reported.
 */
#include "runtime/loading/configuration_limits.h"

#include <limits>

#include "runtime/loading/record_decoding.h"

namespace corlith::limits {

namespace {
[[noreturn]] void fail(const std::string& key, const std::string& text) {
  throw DecodingError::dataCorrupted(key, text);
}
}  // namespace

void requirePositive(const std::string& key, int64_t value) {
  if (value <= 0) fail(key, key + " must be positive; received " + std::to_string(value));
}

void requireNonNegative(const std::string& key, int64_t value) {
  if (value < 0) fail(key, key + " must not be negative; received " + std::to_string(value));
}

// Zero and negative even values pass; -3 % 2 is -1, so negative odd ones are caught.
void requireEven(const std::string& key, int64_t value) {
  if (value % 2 != 0) fail(key, key + " must be even; received " + std::to_string(value));
}

void requireDivides(const std::string& divisorKey, int64_t divisor, const std::string& dividendKey,
                    int64_t dividend) {
  // The sign test comes first so that a zero divisor never reaches the remainder.
  if (divisor <= 0 || dividend % divisor != 0)
    fail(divisorKey, divisorKey + " must be positive and divide " + dividendKey + "; received " +
                         std::to_string(divisor) + " for " + std::to_string(dividend));
}

int64_t requireProductFits(const std::string& key, std::initializer_list<int64_t> factors) {
  constexpr int64_t limit = std::numeric_limits<int32_t>::max();
  int64_t product = 1;
  for (int64_t f : factors) {
    if (f < 0) fail(key, key + " must not be negative; received " + std::to_string(f));
    // Dividing the limit tests the product before it is formed: 65536 then 32768 fails, since
    // 65536 > 65535. A zero factor skips the division.
    if (f != 0 && product > limit / f) fail(key, key + " is too large");
    product *= f;
  }
  return product;
}

void checkDecoderShape(const DecoderShape& s) {
  requirePositive(s.vocabularyKey, s.vocabularySize);
  requireNonNegative(s.layersKey, s.hiddenLayers);
  requirePositive(s.hiddenKey, s.hiddenSize);
  requirePositive(s.headsKey, s.attentionHeads);
  // Needs the head count already known positive, because 0 is divisible by anything.
  requireDivides(s.kvHeadsKey, s.kvHeads, s.headsKey, s.attentionHeads);
  requirePositive(s.headDimKey, s.headDim);
  // This also bounds key/value heads times width, as a divisor of the head count cannot exceed it.
  requireProductFits(s.headDimKey, {s.attentionHeads, s.headDim});
  requireProductFits(s.hiddenKey, {s.vocabularySize, s.hiddenSize});
  if (s.intermediateSize) {
    requirePositive(s.intermediateKey, *s.intermediateSize);
    requireProductFits(s.intermediateKey, {s.hiddenSize, *s.intermediateSize});
  }
}

}  // namespace corlith::limits

/*
 * Builds and checks the values that describe a cache request, and hashes them. Public constructors
 * test their numbers in a fixed order and throw at the first that fails, while the presets and the
 * unchecked factories bypass those tests. A strategy holds one of four alternatives in a variant,
 * and the identifier, the compression start and the hash are each derived from whichever is held.
 * A capacity can then be turned into a rotating cache. Nothing here changes after construction
 * apart from whole-value assignment.
 */
#include "runtime/cache/config/kv_cache_configuration.h"

#include <cstdint>
#include <functional>
#include <set>

#include "runtime/cache/config/kv_cache_configuration_error.h"
#include "runtime/cache/rotating_kv_cache.h"

namespace corlith {

namespace {

// The set is built on the first call, so a constructor that runs during static initialization
// still finds it filled. The widths have a gap: 7 is rejected although 6 and 8 pass.
const std::set<int64_t>& affineBitWidths() {
  static const std::set<int64_t> widths{2, 3, 4, 5, 6, 8};
  return widths;
}

// Used for both key and value widths. It is separate from the affine set, so a change to one does
// not reach the other.
const std::set<int64_t>& varianceNormalizedBitWidths() {
  static const std::set<int64_t> widths{2, 3, 4, 5, 6, 8};
  return widths;
}

const std::set<int64_t>& varianceNormalizedTileSizes() {
  static const std::set<int64_t> sizes{32, 64, 128};
  return sizes;
}

// Mixes one more value into a running hash. The shifted seed makes the result depend on order, so
// swapping two fields normally gives another hash. A zero still counts: seed 0 with value 0 yields
// the added constant, not 0.
size_t combine(size_t seed, size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

size_t hashInt(int64_t v) { return std::hash<int64_t>{}(v); }

}  // namespace

const KVCacheStrategyIdentifier KVCacheStrategyIdentifier::affine{"affine"};
const KVCacheStrategyIdentifier KVCacheStrategyIdentifier::turboQuant{"turbo-quant"};
const KVCacheStrategyIdentifier KVCacheStrategyIdentifier::varianceNormalized{
    "variance-normalized"};
const KVCacheStrategyIdentifier KVCacheStrategyIdentifier::fullPrecision{"full-precision"};

// Bits are tested first, then group size, then start: 7 bits with group size 0 reports the bits,
// and the group size is never looked at.
AffineKVCacheConfiguration::AffineKVCacheConfiguration(int64_t bits, int64_t groupSize,
                                                       int64_t compressionStart)
    : bits_(bits), groupSize_(groupSize), compressionStart_(compressionStart) {
  if (!affineBitWidths().count(bits)) throw KVCacheConfigurationError::invalidAffineBits(bits);
  if (groupSize < 1) throw KVCacheConfigurationError::invalidGroupSize(groupSize);
  if (compressionStart < 0)
    throw KVCacheConfigurationError::invalidCompressionStart(compressionStart);
}

// The tag picks the constructor without checks, so these presets cannot throw while static objects
// are being built.
const AffineKVCacheConfiguration AffineKVCacheConfiguration::fourBit{Unchecked{}, 4, 64, 0};
const AffineKVCacheConfiguration AffineKVCacheConfiguration::eightBit{Unchecked{}, 8, 64, 0};

using KeyPrecision = TurboQuantKVCacheConfiguration::KeyPrecision;
using ValuePrecision = TurboQuantKVCacheConfiguration::ValuePrecision;

const KeyPrecision KeyPrecision::fp16{0};
const KeyPrecision KeyPrecision::twoBit{2};
const KeyPrecision KeyPrecision::threeBit{3};
const KeyPrecision KeyPrecision::fourBit{4};
const KeyPrecision KeyPrecision::affineEightBit{8};
const ValuePrecision ValuePrecision::twoBit{2};
const ValuePrecision ValuePrecision::threeBit{3};
const ValuePrecision ValuePrecision::fourBit{4};

// The cases are listed singly because the accepted widths have gaps: 5 gives nullopt here even
// though the affine strategy takes it.
std::optional<KeyPrecision> KeyPrecision::fromLegacyBitWidth(int64_t bits) {
  switch (bits) {
    case 0:
    case 2:
    case 3:
    case 4:
    case 8:
      return KeyPrecision{bits};
    default:
      return std::nullopt;
  }
}

// Unlike keys, values have no 0 case, so a request for unquantized values gives nullopt.
std::optional<ValuePrecision> ValuePrecision::fromLegacyBitWidth(int64_t bits) {
  if (bits >= 2 && bits <= 4) return ValuePrecision{bits};
  return std::nullopt;
}

// Only the start is checked. The precisions are plain aggregates that can hold any number, so a
// raw width should go through fromLegacyBitWidth first.
TurboQuantKVCacheConfiguration::TurboQuantKVCacheConfiguration(KeyPrecision keyPrecision,
                                                               ValuePrecision valuePrecision,
                                                               int64_t compressionStart)
    : keyPrecision_(keyPrecision),
      valuePrecision_(valuePrecision),
      compressionStart_(compressionStart) {
  if (compressionStart < 0)
    throw KVCacheConfigurationError::invalidCompressionStart(compressionStart);
}

// Spelled out rather than taken from the precision constants, which may not be built yet
// when these are.
const TurboQuantKVCacheConfiguration TurboQuantKVCacheConfiguration::qualityFirst{
    KeyPrecision{0}, ValuePrecision{4}, 0};
const TurboQuantKVCacheConfiguration TurboQuantKVCacheConfiguration::balanced{
    KeyPrecision{8}, ValuePrecision{3}, 0};
const TurboQuantKVCacheConfiguration TurboQuantKVCacheConfiguration::memoryFirst{
    KeyPrecision{8}, ValuePrecision{2}, 0};

// The key width is tested before the value width, and both before tile size, iterations and start.
// With keyBits 7 and valueBits 9 the error carries 7.
VarianceNormalizedKVCacheConfiguration::VarianceNormalizedKVCacheConfiguration(
    int64_t keyBits, int64_t valueBits, int64_t tileSize, int64_t sinkhornIterations,
    int64_t compressionStart)
    : keyBits_(keyBits),
      valueBits_(valueBits),
      tileSize_(tileSize),
      sinkhornIterations_(sinkhornIterations),
      compressionStart_(compressionStart) {
  const auto& widths = varianceNormalizedBitWidths();
  if (!widths.count(keyBits)) throw KVCacheConfigurationError::invalidAffineBits(keyBits);
  if (!widths.count(valueBits)) throw KVCacheConfigurationError::invalidAffineBits(valueBits);
  if (!varianceNormalizedTileSizes().count(tileSize))
    throw KVCacheConfigurationError::invalidTileSize(tileSize);
  if (sinkhornIterations < 1)
    throw KVCacheConfigurationError::invalidSinkhornIterations(sinkhornIterations);
  if (compressionStart < 0)
    throw KVCacheConfigurationError::invalidCompressionStart(compressionStart);
}

// Starts from the private all-zero constructor and overwrites every field, so a field added to the
// class must be assigned here too.
VarianceNormalizedKVCacheConfiguration VarianceNormalizedKVCacheConfiguration::unchecked(
    int64_t keyBits, int64_t valueBits, int64_t tileSize, int64_t sinkhornIterations,
    int64_t compressionStart) {
  VarianceNormalizedKVCacheConfiguration c;
  c.keyBits_ = keyBits;
  c.valueBits_ = valueBits;
  c.tileSize_ = tileSize;
  c.sinkhornIterations_ = sinkhornIterations;
  c.compressionStart_ = compressionStart;
  return c;
}

// The arguments are key bits, value bits, tile size, iterations and start; the two presets differ
// only in value bits, 2 against 4.
const VarianceNormalizedKVCacheConfiguration VarianceNormalizedKVCacheConfiguration::memoryFirst =
    VarianceNormalizedKVCacheConfiguration::unchecked(4, 2, 128, 8, 0);
const VarianceNormalizedKVCacheConfiguration VarianceNormalizedKVCacheConfiguration::balanced =
    VarianceNormalizedKVCacheConfiguration::unchecked(4, 4, 128, 8, 0);

// The capacity is checked first, so the prefix is compared with a bound of at least 1. With
// maxTokens 4, a prefix of 3 passes and a prefix of 4 throws, which leaves at least one token
// outside the prefix.
KVCacheConfiguration::Capacity::Capacity(int64_t maxTokens, int64_t preservedPrefixTokens)
    : maxTokens_(maxTokens), preservedPrefixTokens_(preservedPrefixTokens) {
  if (maxTokens < 1) throw KVCacheConfigurationError::invalidCapacity(maxTokens);
  if (preservedPrefixTokens < 0 || preservedPrefixTokens >= maxTokens)
    throw KVCacheConfigurationError::invalidPreservedPrefix(preservedPrefixTokens, maxTokens);
}

KVCacheConfiguration::Capacity KVCacheConfiguration::Capacity::unchecked(
    int64_t maxTokens, int64_t preservedPrefixTokens) {
  Capacity c;
  c.maxTokens_ = maxTokens;
  c.preservedPrefixTokens_ = preservedPrefixTokens;
  return c;
}

std::shared_ptr<RotatingKVCache> KVCacheConfiguration::Capacity::makeRotatingCache() const {
  // Sizes beyond int cannot be held; cap rather than wrap.
  auto toInt = [](int64_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<int>(v); };
  // A maxTokens of 3000000000 reaches the cache as 2147483647, while this Capacity still reports
  // the larger number.
  auto cache = std::make_shared<RotatingKVCache>(toInt(maxTokens_), toInt(preservedPrefixTokens_),
                                                 256);
  cache->setCapacityOrigin(RotatingKVCache::CapacityOrigin::requested);
  return cache;
}

const KVCacheConfiguration::Strategy KVCacheConfiguration::Strategy::fullPrecision{};

// The texts are written out, not read from the static constants, so the call also works before
// those are initialized. They must match the constants, because identifiers compare by text. A new
// alternative in the variant fails to compile until it has an overload here.
KVCacheStrategyIdentifier KVCacheConfiguration::Strategy::identifier() const {
  struct Visitor {
    KVCacheStrategyIdentifier operator()(const FullPrecision&) const {
      return {"full-precision"};
    }
    KVCacheStrategyIdentifier operator()(const AffineKVCacheConfiguration&) const {
      return {"affine"};
    }
    KVCacheStrategyIdentifier operator()(const TurboQuantKVCacheConfiguration&) const {
      return {"turbo-quant"};
    }
    KVCacheStrategyIdentifier operator()(const VarianceNormalizedKVCacheConfiguration&) const {
      return {"variance-normalized"};
    }
  };
  return std::visit(Visitor{}, storage_);
}

// Full precision has no start of its own and answers 0, the same as a compressed strategy that
// starts at once; isFullPrecision tells the two apart.
int64_t KVCacheConfiguration::Strategy::compressionStart() const {
  struct Visitor {
    int64_t operator()(const FullPrecision&) const { return 0; }
    int64_t operator()(const AffineKVCacheConfiguration& c) const { return c.compressionStart(); }
    int64_t operator()(const TurboQuantKVCacheConfiguration& c) const {
      return c.compressionStart();
    }
    int64_t operator()(const VarianceNormalizedKVCacheConfiguration& c) const {
      return c.compressionStart();
    }
  };
  return std::visit(Visitor{}, storage_);
}

size_t hashValue(const KVCacheStrategyIdentifier& identifier) {
  return std::hash<std::string>{}(identifier.rawValue);
}

size_t hashValue(const KVCacheConfiguration::Strategy& strategy) {
  // The variant index seeds the hash, so strategies of different kinds begin from different values
  // even when their numbers match. Full precision has no fields and ends with this seed.
  size_t h = hashInt(static_cast<int64_t>(strategy.storage().index()));
  // Each accessor returns null unless its alternative is held, so at most one branch runs. A field
  // may be mixed in only if operator== compares it too; otherwise equal strategies could hash
  // differently.
  if (auto* a = strategy.affineConfiguration()) {
    h = combine(h, hashInt(a->bits()));
    h = combine(h, hashInt(a->groupSize()));
    h = combine(h, hashInt(a->compressionStart()));
  } else if (auto* t = strategy.turboQuantConfiguration()) {
    h = combine(h, hashInt(t->keyPrecision().bitWidth));
    h = combine(h, hashInt(t->valuePrecision().bitWidth));
    h = combine(h, hashInt(t->compressionStart()));
  } else if (auto* v = strategy.varianceNormalizedConfiguration()) {
    h = combine(h, hashInt(v->keyBits()));
    h = combine(h, hashInt(v->valueBits()));
    h = combine(h, hashInt(v->tileSize()));
    h = combine(h, hashInt(v->sinkhornIterations()));
    h = combine(h, hashInt(v->compressionStart()));
  }
  return h;
}

size_t hashValue(const KVCacheConfiguration& configuration) {
  size_t h = hashValue(configuration.strategy);
  if (configuration.capacity) {
    h = combine(h, hashInt(configuration.capacity->maxTokens()));
    h = combine(h, hashInt(configuration.capacity->preservedPrefixTokens()));
  } else {
    // A missing capacity mixes in a fixed marker, so it takes a step of its own instead of leaving
    // the strategy hash as it was.
    h = combine(h, 0x51ed);
  }
  return combine(h, hashInt(static_cast<int64_t>(configuration.compatibility)));
}

}  // namespace corlith

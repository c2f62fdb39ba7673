// The typed KV-cache request of a generation: a capacity bound for full-attention layers, a
// storage strategy, and how strict to be when only some layers can take the strategy.
//
// Plain values compared member by member. Validating initializers throw
// KVCacheConfigurationError for the first rule a number breaks; the `unchecked` ones store their
// numbers unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace corlith {

// The forward declaration is enough because makeRotatingCache only returns a shared_ptr to it;
// code that uses the cache itself needs the full header.
class RotatingKVCache;

// A strategy name compared by its text. It is an open set: an identifier can be made from any
// string, not just the four constants.
struct KVCacheStrategyIdentifier {
  std::string rawValue;

  const std::string& description() const { return rawValue; }
  bool operator==(const KVCacheStrategyIdentifier&) const = default;

  // The constants are only declared here, since the type is incomplete inside its own body. Their
  // definitions in the source file run at static initialization, so other static objects cannot
  // rely on them being ready.
  static const KVCacheStrategyIdentifier affine;
  static const KVCacheStrategyIdentifier turboQuant;
  static const KVCacheStrategyIdentifier varianceNormalized;
  static const KVCacheStrategyIdentifier fullPrecision;
};

// Holds the numbers of the affine strategy. There are no setters, so an instance from the checked
// constructor keeps valid numbers until it is assigned over as a whole.
class AffineKVCacheConfiguration {
 public:
  AffineKVCacheConfiguration(int64_t bits, int64_t groupSize, int64_t compressionStart = 0);
  // An empty tag whose only job is to select the constructor that skips the checks.
  struct Unchecked {};
  AffineKVCacheConfiguration(Unchecked, int64_t bits, int64_t groupSize,
                             int64_t compressionStart = 0)
      : bits_(bits), groupSize_(groupSize), compressionStart_(compressionStart) {}
  // For example, unchecked(7, 0) stores 7 and 0, where the checked constructor would throw for the
  // 7.
  static AffineKVCacheConfiguration unchecked(int64_t bits, int64_t groupSize,
                                              int64_t compressionStart = 0) {
    return {Unchecked{}, bits, groupSize, compressionStart};
  }

  static const AffineKVCacheConfiguration fourBit;
  static const AffineKVCacheConfiguration eightBit;

  int64_t bits() const { return bits_; }
  int64_t groupSize() const { return groupSize_; }
  int64_t compressionStart() const { return compressionStart_; }
  bool operator==(const AffineKVCacheConfiguration&) const = default;

 private:
  int64_t bits_;
  int64_t groupSize_;
  int64_t compressionStart_;
};

// Pairs a key precision with a value precision. These are distinct types, so a key constant passed
// in the value's place does not compile.
class TurboQuantKVCacheConfiguration {
 public:
  struct KeyPrecision {
    // 0 marks fp16 rather than a width of zero bits, so test for it before using the number as a
    // size.
    int64_t bitWidth;
    // 0 → fp16, 2, 3, 4, 8 → that width; anything else: nullopt.
    static std::optional<KeyPrecision> fromLegacyBitWidth(int64_t bits);
    static const KeyPrecision fp16;
    static const KeyPrecision twoBit;
    static const KeyPrecision threeBit;
    static const KeyPrecision fourBit;
    // Equality looks at the width alone, so a KeyPrecision made from 8 equals this constant.
    static const KeyPrecision affineEightBit;
    bool operator==(const KeyPrecision&) const = default;
  };
  struct ValuePrecision {
    int64_t bitWidth;
    // 2, 3, 4 → that width; anything else: nullopt.
    static std::optional<ValuePrecision> fromLegacyBitWidth(int64_t bits);
    static const ValuePrecision twoBit;
    static const ValuePrecision threeBit;
    static const ValuePrecision fourBit;
    bool operator==(const ValuePrecision&) const = default;
  };

  // Throws invalidCompressionStart for a negative start.
  TurboQuantKVCacheConfiguration(KeyPrecision keyPrecision, ValuePrecision valuePrecision,
                                 int64_t compressionStart = 0);

  static const TurboQuantKVCacheConfiguration qualityFirst;
  static const TurboQuantKVCacheConfiguration balanced;
  static const TurboQuantKVCacheConfiguration memoryFirst;

  KeyPrecision keyPrecision() const { return keyPrecision_; }
  ValuePrecision valuePrecision() const { return valuePrecision_; }
  int64_t compressionStart() const { return compressionStart_; }
  bool operator==(const TurboQuantKVCacheConfiguration&) const = default;

 private:
  KeyPrecision keyPrecision_;
  ValuePrecision valuePrecision_;
  int64_t compressionStart_;
};

// Keys and values have independent widths here. The checked constructor requires at least one
// iteration and a tile size from a fixed set.
class VarianceNormalizedKVCacheConfiguration {
 public:
  VarianceNormalizedKVCacheConfiguration(int64_t keyBits, int64_t valueBits, int64_t tileSize,
                                         int64_t sinkhornIterations, int64_t compressionStart = 0);
  static VarianceNormalizedKVCacheConfiguration unchecked(int64_t keyBits, int64_t valueBits,
                                                          int64_t tileSize,
                                                          int64_t sinkhornIterations,
                                                          int64_t compressionStart = 0);

  static const VarianceNormalizedKVCacheConfiguration memoryFirst;
  static const VarianceNormalizedKVCacheConfiguration balanced;

  int64_t keyBits() const { return keyBits_; }
  int64_t valueBits() const { return valueBits_; }
  int64_t tileSize() const { return tileSize_; }
  int64_t sinkhornIterations() const { return sinkhornIterations_; }
  int64_t compressionStart() const { return compressionStart_; }
  bool operator==(const VarianceNormalizedKVCacheConfiguration&) const = default;

 private:
  // Private because its zeros would fail the checked constructor; unchecked uses it and then fills
  // in the fields.
  VarianceNormalizedKVCacheConfiguration() = default;
  int64_t keyBits_ = 0;
  int64_t valueBits_ = 0;
  int64_t tileSize_ = 0;
  int64_t sinkhornIterations_ = 0;
  int64_t compressionStart_ = 0;
};

// A default-constructed request has no capacity, full precision and allowPartial. The parts are
// independent: nothing here checks one against another.
struct KVCacheConfiguration {
  // A token limit together with the number of leading tokens to keep within it.
  class Capacity {
   public:
    // Throws invalidCapacity (maxTokens < 1), then invalidPreservedPrefix (prefix outside
    // [0, maxTokens)).
    Capacity(int64_t maxTokens, int64_t preservedPrefixTokens);
    // The prefix defaults to 4 and is not compared with maxTokens, so a small limit such as
    // unchecked(3) keeps a prefix of 4 as given.
    static Capacity unchecked(int64_t maxTokens, int64_t preservedPrefixTokens = 4);

    int64_t maxTokens() const { return maxTokens_; }
    int64_t preservedPrefixTokens() const { return preservedPrefixTokens_; }
    // A new rotating cache of maxTokens keeping the prefix, step 256, origin `requested`.
    std::shared_ptr<RotatingKVCache> makeRotatingCache() const;
    bool operator==(const Capacity&) const = default;

   private:
    Capacity() = default;
    int64_t maxTokens_ = 0;
    int64_t preservedPrefixTokens_ = 0;
  };

  // Holds exactly one alternative with its settings. The named factories are the way to build a
  // compressed strategy, because the constructor taking a variant is private.
  class Strategy {
   public:
    // Carries no data, so two of them are equal. As the first alternative of the variant, it is
    // what a default Strategy holds.
    struct FullPrecision {
      bool operator==(const FullPrecision&) const = default;
    };
    // The cases in order: fullPrecision, affine, turboQuant, varianceNormalized.
    using Storage = std::variant<FullPrecision, AffineKVCacheConfiguration,
                                 TurboQuantKVCacheConfiguration,
                                 VarianceNormalizedKVCacheConfiguration>;

    // Full precision.
    Strategy() = default;
    static const Strategy fullPrecision;
    static Strategy affine(AffineKVCacheConfiguration configuration) {
      return Strategy(std::move(configuration));
    }
    static Strategy turboQuant(TurboQuantKVCacheConfiguration configuration) {
      return Strategy(std::move(configuration));
    }
    static Strategy varianceNormalized(VarianceNormalizedKVCacheConfiguration configuration) {
      return Strategy(std::move(configuration));
    }

    const Storage& storage() const { return storage_; }
    KVCacheStrategyIdentifier identifier() const;
    int64_t compressionStart() const;
    bool isFullPrecision() const { return std::holds_alternative<FullPrecision>(storage_); }
    // Returns null when another alternative is held. The pointer refers into this Strategy, so it
    // must not outlive it or be kept across an assignment; do not take it from a temporary.
    const AffineKVCacheConfiguration* affineConfiguration() const {
      return std::get_if<AffineKVCacheConfiguration>(&storage_);
    }
    const TurboQuantKVCacheConfiguration* turboQuantConfiguration() const {
      return std::get_if<TurboQuantKVCacheConfiguration>(&storage_);
    }
    const VarianceNormalizedKVCacheConfiguration* varianceNormalizedConfiguration() const {
      return std::get_if<VarianceNormalizedKVCacheConfiguration>(&storage_);
    }
    // Compares the held alternative first and then its fields, so strategies of different kinds
    // are unequal whatever their numbers.
    bool operator==(const Strategy&) const = default;

   private:
    explicit Strategy(Storage storage) : storage_(std::move(storage)) {}
    Storage storage_;
  };

  // hashValue mixes in the numeric value, so reordering the names changes hashes but not equality.
  enum class CompatibilityPolicy { allowPartial, requireAtLeastOneLayer, requireAllLayers };

  // Empty means no limit was requested, which is unequal to every Capacity, however large.
  std::optional<Capacity> capacity;
  Strategy strategy;
  CompatibilityPolicy compatibility = CompatibilityPolicy::allowPartial;

  bool operator==(const KVCacheConfiguration&) const = default;
};

// Hashes consistent with equality.
size_t hashValue(const KVCacheStrategyIdentifier& identifier);
// Strategy has no std::hash specialization below, so using it as an unordered key needs a hasher
// that calls this.
size_t hashValue(const KVCacheConfiguration::Strategy& strategy);
size_t hashValue(const KVCacheConfiguration& configuration);

}  // namespace corlith

// Lets identifiers be keys of unordered containers with the default hasher. It sits outside the
// namespace and after the hashValue declarations it calls.
template <>
struct std::hash<corlith::KVCacheStrategyIdentifier> {
  size_t operator()(const corlith::KVCacheStrategyIdentifier& v) const {
    return corlith::hashValue(v);
  }
};
template <>
struct std::hash<corlith::KVCacheConfiguration> {
  size_t operator()(const corlith::KVCacheConfiguration& v) const {
    return corlith::hashValue(v);
  }
};

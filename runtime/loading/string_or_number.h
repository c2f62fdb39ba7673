// Loosely typed values of model files: the same key holds a number in one model and a list in
// another (rope-scaling entries), and token ids are one integer or a list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/loading/record_decoding.h"

namespace corlith {

// A scalar or list whose type varies between models. Read by trying int, float, ints, floats,
// bool, string in that order; a string is never taken as a number.
class StringOrNumber {
 public:
  enum class Case { string, int_, float_, ints, floats, bool_ };

  static StringOrNumber string(std::string s) { return StringOrNumber(std::move(s)); }
  static StringOrNumber int_(int64_t i) { return StringOrNumber(i); }
  static StringOrNumber float_(float f) { return StringOrNumber(f); }
  static StringOrNumber ints(std::vector<int64_t> xs) { return StringOrNumber(std::move(xs)); }
  static StringOrNumber floats(std::vector<float> xs) { return StringOrNumber(std::move(xs)); }
  static StringOrNumber bool_(bool b) { return StringOrNumber(b); }

  Case kind() const { return static_cast<Case>(v_.index()); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  std::optional<std::vector<int64_t>> asInts() const;
  std::optional<int64_t> asInt() const;
  std::optional<std::vector<float>> asFloats() const;
  std::optional<float> asFloat() const;

  // Same case and equal payload; floats compare as numbers (NaN never equal).
  bool operator==(const StringOrNumber& other) const { return v_ == other.v_; }

  // Throws DecodingError (the string reading's typeMismatch) when no case fits.
  static StringOrNumber decode(const JSONValue& v, const std::string& path = "");
  JSONValue encode() const;

 private:
  template <class T>
  explicit StringOrNumber(T v) : v_(std::move(v)) {}
  std::variant<std::string, int64_t, float, std::vector<int64_t>, std::vector<float>, bool> v_;
};

// An integer list written either as one integer or as a list.
class IntOrIntArray {
 public:
  IntOrIntArray() = default;
  IntOrIntArray(int64_t value) : values_{value} {}
  IntOrIntArray(std::vector<int64_t> values) : values_(std::move(values)) {}

  const std::vector<int64_t>& values() const { return values_; }
  // One value stands for every index (a setting shared by all layers).
  int64_t operator[](size_t i) const { return values_.size() == 1 ? values_[0] : values_.at(i); }
  bool operator==(const IntOrIntArray&) const = default;

  // Throws DecodingError::typeMismatch("IntOrIntArray", path, "Expected Int or [Int]").
  static IntOrIntArray decode(const JSONValue& v, const std::string& path = "");
  // One value as an integer, any other count as a list.
  JSONValue encode() const;

 private:
  std::vector<int64_t> values_;
};

template <>
struct JSONCoding<StringOrNumber> {
  static StringOrNumber decode(const JSONValue& v, const std::string& p) {
    return StringOrNumber::decode(v, p);
  }
  static JSONValue encode(const StringOrNumber& x) { return x.encode(); }
};
template <>
struct JSONCoding<IntOrIntArray> {
  static IntOrIntArray decode(const JSONValue& v, const std::string& p) {
    return IntOrIntArray::decode(v, p);
  }
  static JSONValue encode(const IntOrIntArray& x) { return x.encode(); }
};

}  // namespace corlith

// A base-10 number that holds every 64-bit integer and every finite double exactly enough to
// compare without binary rounding: 9007199254740993 stays greater than 9007199254740992.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corlith {

class ExactDecimal {
 public:
  ExactDecimal() = default;  // zero
  static ExactDecimal fromInteger(int64_t value);
  // The shortest decimal that reads back as the same double; none for infinities and NaN.
  static std::optional<ExactDecimal> fromDouble(double value);
  // Plain or exponent notation ("-12.5", "3e4"); none for anything else.
  static std::optional<ExactDecimal> parse(std::string_view text);

  bool isZero() const { return digits_.empty(); }
  // Plain decimal notation, no exponent: "1", "0.5", "-3", "10000000000000000000".
  std::string toString() const;

  std::strong_ordering operator<=>(const ExactDecimal& other) const;
  bool operator==(const ExactDecimal& other) const = default;

 private:
  bool negative_ = false;
  std::string digits_;    // no leading or trailing zeros; empty for zero
  int64_t exponent_ = 0;  // value = digits * 10^exponent
};

}  // namespace corlith

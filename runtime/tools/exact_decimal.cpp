/*
 * Holds a decimal as a sign, a digit string and a power of ten, so 12.5 is the digits 125 with
 * exponent -1. Integers and doubles are turned into text and go through parse, which strips outer
 * zeros and stores zero as no digits. Comparison and printing rely on that single form.
 */
#include "runtime/tools/exact_decimal.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace corlith {

std::optional<ExactDecimal> ExactDecimal::parse(std::string_view text) {
  ExactDecimal d;
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) d.negative_ = text[i++] == '-';
  std::string digits;
  int64_t fraction = 0;
  bool seenPoint = false, anyDigit = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    char c = text[i];
    if (c == '.') {
      if (seenPoint) return std::nullopt;
      seenPoint = true;
    } else if (c >= '0' && c <= '9') {
      anyDigit = true;
      digits += c;
      if (seenPoint) ++fraction;
    } else {
      return std::nullopt;
    }
  }
  if (!anyDigit) return std::nullopt;
  int64_t exponent = 0;
  if (i < text.size()) {
    std::string_view e = text.substr(i + 1);
    if (!e.empty() && e[0] == '+') e.remove_prefix(1);
    // Twelve characters at most keep the exponent far inside int64_t, so the adjustments below
    // cannot overflow.
    if (e.empty() || e.size() > 12) return std::nullopt;
    auto [end, ec] = std::from_chars(e.data(), e.data() + e.size(), exponent);
    if (ec != std::errc() || end != e.data() + e.size()) return std::nullopt;
  }
  size_t lead = digits.find_first_not_of('0');
  // Zero loses its sign and exponent, so "-0.00" and "0" give the same value.
  if (lead == std::string::npos) return ExactDecimal();
  digits.erase(0, lead);
  size_t last = digits.find_last_not_of('0');
  // Trailing zeros move into the exponent: "-012.50" has digits 1250 and two fraction digits,
  // becomes 125 with exponent 1, and ends at 1 - 2 = -1.
  exponent += static_cast<int64_t>(digits.size() - 1 - last);
  digits.resize(last + 1);
  d.digits_ = std::move(digits);
  d.exponent_ = exponent - fraction;
  return d;
}

ExactDecimal ExactDecimal::fromInteger(int64_t value) { return *parse(std::to_string(value)); }

std::optional<ExactDecimal> ExactDecimal::fromDouble(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  char buffer[64];
  // Writes the shortest text that reads back as the same double, so 0.1 becomes exactly 0.1, not
  // its long binary expansion.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return std::nullopt;
  return parse(std::string_view(buffer, static_cast<size_t>(end - buffer)));
}

std::string ExactDecimal::toString() const {
  if (digits_.empty()) return "0";
  std::string out = negative_ ? "-" : "";
  int64_t n = static_cast<int64_t>(digits_.size());
  if (exponent_ >= 0) {
    out += digits_;
    out.append(static_cast<size_t>(exponent_), '0');
  } else if (-exponent_ < n) {
    // Digits 125 with exponent -1 split after 3 - 1 = 2 digits and give 12.5.
    out += digits_.substr(0, static_cast<size_t>(n + exponent_));
    out += '.';
    out += digits_.substr(static_cast<size_t>(n + exponent_));
  } else {
    out += "0.";
    // Digit 5 with exponent -3 needs 3 - 1 = 2 zeros and gives 0.005.
    out.append(static_cast<size_t>(-exponent_ - n), '0');
    out += digits_;
  }
  return out;
}

std::strong_ordering ExactDecimal::operator<=>(const ExactDecimal& other) const {
  auto magnitude = [](const ExactDecimal& a, const ExactDecimal& b) {
    // Position of the leading digit decides first, then the digits themselves.
    int64_t la = static_cast<int64_t>(a.digits_.size()) + a.exponent_;
    int64_t lb = static_cast<int64_t>(b.digits_.size()) + b.exponent_;
    if (la != lb) return la <=> lb;
    // With leading digits aligned, text order is numeric order: "12" is a prefix of "125", so 12
    // sorts below 12.5.
    int c = a.digits_.compare(b.digits_);
    return c < 0   ? std::strong_ordering::less
           : c > 0 ? std::strong_ordering::greater
                   : std::strong_ordering::equal;
  };
  // Zero has no leading digit to place; by position it would be 0 and 0.05 would be -1, ranking
  // zero higher. Signs decide instead.
  if (isZero() || other.isZero()) {
    int sa = isZero() ? 0 : negative_ ? -1 : 1;
    int sb = other.isZero() ? 0 : other.negative_ ? -1 : 1;
    return sa <=> sb;
  }
  if (negative_ != other.negative_)
    return negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
  auto m = magnitude(*this, other);
  if (!negative_) return m;
  // Of two negatives, the one with the larger magnitude is the smaller.
  return m == std::strong_ordering::less      ? std::strong_ordering::greater
         : m == std::strong_ordering::greater ? std::strong_ordering::less
                                              : std::strong_ordering::equal;
}

}  // namespace corlith

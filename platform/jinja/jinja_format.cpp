/*
 * Turns values into text under two formatting languages: Python-style format specifications
 * through formatWithPattern, and printf-style strings through percentFormat. Both first parse a
 * field into a small struct, then convert the value's magnitude to digits, and put sign, prefix
 * and padding on afterwards. They share the bounded number reader, the base conversion and the
 * snprintf wrapper, but have separate padding rules. Widths and string precisions count code
 * points, not bytes. Errors in a format or its arguments leave through fail as a TemplateError.
 */
#include "platform/jinja/jinja_format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/jinja/jinja.h"
#include "platform/unicode/unicode.h"

namespace corlith::jinja {

namespace {

// The noreturn mark lets functions and switch defaults end in this call without returning a value
// or setting a variable.
[[noreturn]] void fail(const std::string& why) { throw TemplateError::render(why); }

// One parsed format specification. A width or precision of -1 means it was not written, and a zero
// character in align, grouping or type means the same.
struct FormatPattern {
  std::string fill = " ";
  char align = 0;  // 0: the kind's default
  char sign = '-';
  bool noNegativeZero = false;
  bool alternate = false;
  int64_t width = -1;
  char grouping = 0;
  int64_t precision = -1;
  char type = 0;
};

// Widths and precisions, written or given by "*": the padding is allocated before the output's
// limit sees it.
constexpr int64_t kMaxFieldNumber = 1'000'000;

// Reads decimal digits at i and moves i past them. Without a digit it returns -1 and leaves i
// alone, which callers take as "not given".
int64_t readNumber(const std::string& s, size_t& i) {
  int64_t n = 0;
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    n = n * 10 + (s[i] - '0');
    // Tested after every digit, so n can't overflow however long the digit run is.
    if (n > kMaxFieldNumber) fail("Too many decimal digits in format string");
    ++i;
  }
  return i == start ? -1 : n;
}

bool isAlign(char c) { return c == '<' || c == '>' || c == '^' || c == '='; }

// Reads the parts in their fixed order: fill and alignment, sign, 'z', '#', '0', width, grouping,
// precision, type. "*>+8.2f" gives fill '*', align '>', sign '+', width 8, precision 2 and type
// 'f'. A part out of order is left over and fails at the end.
FormatPattern parsePattern(const std::string& s) {
  FormatPattern pattern;
  size_t i = 0;
  // The fill may be any one character, so look at the second code point first.
  auto cps = codePoints(s);
  // Looking at the second character first lets an alignment character serve as fill: "<<5" pads
  // with '<' instead of failing on the second one.
  if (cps.size() >= 2 && cps[1].size() == 1 && isAlign(cps[1][0])) {
    pattern.fill = std::string(cps[0]);
    pattern.align = cps[1][0];
    // The fill may take several bytes, so its byte length is added, plus one for the alignment
    // character.
    i = cps[0].size() + 1;
  } else if (!s.empty() && isAlign(s[0])) {
    pattern.align = s[0];
    i = 1;
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) pattern.sign = s[i++];
  if (i < s.size() && s[i] == 'z') {
    pattern.noNegativeZero = true;
    ++i;
  }
  if (i < s.size() && s[i] == '#') {
    pattern.alternate = true;
    ++i;
  }
  if (i < s.size() && s[i] == '0') {
    if (!pattern.align) {
      // A leading zero stands for zero fill placed after the sign, so "05" turns -7 into "-0007".
      // It is consumed here, which leaves 5 as the width.
      pattern.fill = "0";
      pattern.align = '=';
    }
    ++i;
  }
  pattern.width = readNumber(s, i);
  if (i < s.size() && (s[i] == ',' || s[i] == '_')) pattern.grouping = s[i++];
  if (i < s.size() && s[i] == '.') {
    ++i;
    pattern.precision = readNumber(s, i);
    // -1 from readNumber would otherwise read as "no precision", hiding a dot with nothing after
    // it.
    if (pattern.precision < 0) fail("Format specifier missing precision");
  }
  if (i < s.size()) pattern.type = s[i++];
  if (i < s.size()) fail("Invalid format specifier '" + s + "' for object of type 'str'");
  return pattern;
}

// Fills body up to the pattern's width; a longer body is never cut. signLength is the number of
// leading bytes, sign and prefix, that '=' alignment keeps in front of the fill.
std::string pad(const std::string& body, const FormatPattern& pattern, char defaultAlign,
                size_t signLength = 0) {
  if (pattern.width < 0) return body;
  size_t length = codePointCount(body);
  if (static_cast<int64_t>(length) >= pattern.width) return body;
  size_t missing = static_cast<size_t>(pattern.width) - length;
  auto fillOf = [&](size_t n) {
    std::string out;
    for (size_t k = 0; k < n; ++k) out += pattern.fill;
    return out;
  };
  switch (pattern.align ? pattern.align : defaultAlign) {
    case '<':
      return body + fillOf(missing);
    case '^':
      // An odd remainder goes to the right: "ab" centred in 5 gets one fill before it and two
      // after.
      return fillOf(missing / 2) + body + fillOf(missing - missing / 2);
    case '=':
      return body.substr(0, signLength) + fillOf(missing) + body.substr(signLength);
    default:
      return fillOf(missing) + body;
  }
}

// Inserts the separator every `every` digits from the right of `digits`.
std::string group(const std::string& digits, char separator, int every) {
  if (!separator) return digits;
  std::string out;
  int count = 0;
  for (size_t k = digits.size(); k > 0; --k) {
    // The separator goes in only when another digit follows, so the result never starts with one:
    // "123456" by threes is "123,456".
    if (count == every) {
      out.insert(out.begin(), separator);
      count = 0;
    }
    out.insert(out.begin(), digits[k - 1]);
    ++count;
  }
  return out;
}

std::string signOf(bool negative, char sign) {
  if (negative) return "-";
  if (sign == '+') return "+";
  if (sign == ' ') return " ";
  return "";
}

// Zero padding with grouping pads the digits with grouped zeros, as Python does.
std::string numberBody(bool negative, const std::string& prefix, const std::string& digits,
                       const std::string& rest, const FormatPattern& pattern, int every) {
  std::string sign = signOf(negative, pattern.sign);
  std::string grouped = group(digits, pattern.grouping, every);
  std::string body = sign + prefix + grouped + rest;
  // Plain padding would put ungrouped zeros before the number, so zeros are added to the digits
  // and grouped again until the width is reached. 1234 under "08," passes "001,234" (7) and ends
  // as "0,001,234", one over the width, because a separator can't lead.
  if (pattern.grouping && pattern.align == '=' && pattern.fill == "0" && pattern.width > 0) {
    std::string d = digits;
    while (static_cast<int64_t>(sign.size() + prefix.size() +
                                group(d, pattern.grouping, every).size() + rest.size()) <
           pattern.width)
      d.insert(d.begin(), '0');
    grouped = group(d, pattern.grouping, every);
    if (grouped.size() > 1 && grouped[0] == pattern.grouping) grouped.insert(grouped.begin(), '0');
    return sign + prefix + grouped + rest;
  }
  // The prefix counts as part of the sign, so zeros go behind it: 255 under "#06x" gives "0x00ff".
  return pad(body, pattern, '>', sign.size() + prefix.size());
}

std::string toBase(uint64_t v, int base, bool upper) {
  // The loop below produces no digits for zero.
  if (v == 0) return "0";
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  while (v) {
    out.insert(out.begin(), d[v % base]);
    v /= base;
  }
  return out;
}

uint64_t magnitude(int64_t v) {
  // The lowest int64_t has no positive counterpart, so negating it as signed would overflow.
  // Complement plus one on the unsigned value gives 2^63 for it.
  return v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
}

// Runs snprintf on a format that must take exactly one ".*" precision and one double.
std::string printf1(const char* format, int precision, double d) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, format, precision, d);
  if (n < 0) fail("float formatting failed");
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  // snprintf returned the full length needed, so the second pass fits exactly. The extra byte
  // holds the terminator and is dropped afterwards.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), format, precision, d);
  big.resize(static_cast<size_t>(n));
  return big;
}

// The no-type float form with a precision: 'g'-like, but fixed notation keeps one decimal and
// scientific notation starts at exponent precision - 1.
std::string generalRepr(double a, int p, bool alternate) {
  if (p == 0) p = 1;
  // The exponent is read from the rounded text, not from the value, so a carry counts: 9.99 with p
  // = 2 prints as "1.0e+01", has exponent 1 and ends as "1e+01". The input must be finite, or
  // there is no 'e' to find.
  std::string e = printf1("%.*e", p - 1, a);
  int exp = std::atoi(e.c_str() + e.find('e') + 1);
  std::string out;
  if (exp >= -4 && exp < p - 1) {
    // p - 1 - exp decimals make p significant digits, and the test above keeps that at one or
    // more. 3.0 with p = 3 gives "3.00", trimmed below to "3.0".
    out = printf1("%.*f", p - 1 - exp, a);
    if (!alternate && out.find('.') != std::string::npos) {
      while (out.back() == '0') out.pop_back();
      if (out.back() == '.') out += '0';
    }
  } else {
    std::string mant = e.substr(0, e.find('e'));
    if (!alternate && mant.find('.') != std::string::npos) {
      while (mant.back() == '0') mant.pop_back();
      if (mant.back() == '.') mant.pop_back();
    }
    out = mant + e.substr(e.find('e'));
  }
  return out;
}

// Formats the absolute value and hands the sign to numberBody separately, so that prefix, grouping
// and padding can be placed around it.
std::string formatFloatPattern(double d, const FormatPattern& pattern) {
  char type = pattern.type;
  if (std::isnan(d) || std::isinf(d)) {
    std::string word = std::isnan(d) ? "nan" : "inf";
    if (type == 'E' || type == 'F' || type == 'G') word = std::isnan(d) ? "NAN" : "INF";
    if (type == '%') word += "%";
    FormatPattern s = pattern;
    // Zeros before "inf" or "nan" would read as digits, so zero padding turns into spaces.
    if (s.fill == "0" && s.align == '=') s.fill = " ";
    bool negative = std::signbit(d) && !std::isnan(d);
    std::string sign = signOf(negative, pattern.sign);
    return pad(sign + word, s, '>', sign.size());
  }
  // signbit rather than a comparison with zero, because -0.0 keeps its minus sign unless 'z' is
  // given.
  bool negative = std::signbit(d);
  double a = std::fabs(d);
  int p = pattern.precision < 0 ? 6 : static_cast<int>(pattern.precision);
  std::string text;
  switch (type) {
    case 'e':
    case 'E':
      text = printf1(pattern.alternate ? "%#.*e" : "%.*e", p, a);
      break;
    case 'f':
    case 'F':
      text = printf1(pattern.alternate ? "%#.*f" : "%.*f", p, a);
      break;
    case '%':
      text = printf1(pattern.alternate ? "%#.*f" : "%.*f", p, a * 100) + "%";
      break;
    case 'g':
    case 'G':
      text = printf1(pattern.alternate ? "%#.*g" : "%.*g", p, a);
      break;
    case 'n':
      text = printf1("%.*g", p, a);
      break;
    case 0:
      // The default precision of 6 is not used here: without a written precision, formatFloat
      // chooses the digits.
      text = pattern.precision < 0 ? formatFloat(a) : generalRepr(a, p, pattern.alternate);
      break;
    default:
      fail(std::string("Unknown format code '") + type + "' for object of type 'float'");
  }
  if (type == 'E' || type == 'G' || type == 'F')
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // This has to look at the rounded text: -0.001 under "z.1f" is not zero, but prints as "0.0" and
  // so loses its minus. Any nonzero digit keeps the sign.
  if (negative && pattern.noNegativeZero && text.find_first_of("123456789") == std::string::npos)
    negative = false;
  // Split the integer digits from the rest, for grouping and '=' padding.
  size_t end = 0;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  // Only the integer digits are grouped. "1234.50" splits into "1234" and ".50", and an exponent
  // or percent sign travels with the second part.
  return numberBody(negative, "", text.substr(0, end), text.substr(end), pattern, 3);
}

std::string formatIntPattern(int64_t v, const FormatPattern& pattern) {
  char type = pattern.type;
  // Float codes on an integer go through double, so magnitudes above 2^53 may lose their last
  // digits. This comes before the precision check, which holds only for true integer codes.
  if (type == 'e' || type == 'E' || type == 'f' || type == 'F' || type == 'g' || type == 'G' ||
      type == '%')
    return formatFloatPattern(static_cast<double>(v), pattern);
  if (pattern.precision >= 0) fail("Precision not allowed in integer format specifier");
  if (type == 'c') {
    if (v < 0 || v > 0x10FFFF) fail("%c arg not in range(0x110000)");
    std::string out;
    unicode::appendUtf8(out, static_cast<char32_t>(v));
    return pad(out, pattern, '<');
  }
  int base = 10;
  std::string prefix;
  switch (type) {
    case 0:
    case 'd':
    case 'n':
      break;
    case 'b':
      base = 2;
      prefix = "0b";
      break;
    case 'o':
      base = 8;
      prefix = "0o";
      break;
    case 'x':
      base = 16;
      prefix = "0x";
      break;
    case 'X':
      base = 16;
      prefix = "0X";
      break;
    default:
      fail(std::string("Unknown format code '") + type + "' for object of type 'int'");
  }
  // The base prefix is shown only with '#'.
  if (!pattern.alternate) prefix.clear();
  if (pattern.grouping == ',' && base != 10)
    fail(std::string("Cannot specify ',' with '") + type + "'.");
  // Decimal digits are grouped by threes, the other bases by fours: 65536 under "_x" is "1_0000".
  return numberBody(v < 0, prefix, toBase(magnitude(v), base, type == 'X'), "", pattern,
                    base == 10 ? 3 : 4);
}

}  // namespace

// Chooses the formatter by the value's type. An empty pattern is plain toStr, so a boolean gets
// its usual text there, while any nonempty pattern formats it as the integer 1 or 0.
std::string formatWithPattern(const Value& value, const std::string& patternText) {
  if (patternText.empty()) return toStr(value);
  FormatPattern pattern = parsePattern(patternText);
  if (value.isInt() || value.isBool()) return formatIntPattern(value.asInt(), pattern);
  if (value.isFloat()) return formatFloatPattern(value.asDouble(), pattern);
  if (value.isString()) {
    // Strings accept only fill, alignment, width and precision; the other parts are refused rather
    // than ignored.
    if (pattern.type != 0 && pattern.type != 's')
      fail(std::string("Unknown format code '") + pattern.type + "' for object of type 'str'");
    if (pattern.sign != '-') fail("Sign not allowed in string format specifier");
    if (pattern.alternate) fail("Alternate form (#) not allowed in string format specifier");
    if (pattern.align == '=') fail("'=' alignment not allowed in string format specifier");
    if (pattern.grouping) fail(std::string("Cannot specify '") + pattern.grouping + "' with 's'.");
    std::string body = value.asString();
    if (pattern.precision >= 0) {
      auto cps = codePoints(body);
      // For strings the precision is a maximum length, cut on code point borders so that no
      // character is split.
      if (static_cast<int64_t>(cps.size()) > pattern.precision) {
        std::string cut;
        for (int64_t k = 0; k < pattern.precision; ++k) cut += cps[static_cast<size_t>(k)];
        body = std::move(cut);
      }
    }
    return pad(body, pattern, '<');
  }
  fail(std::string("unsupported format string passed to ") + value.typeName() + ".__format__");
}

namespace {

// One parsed "%" conversion. hasKey tells "%()s", whose key is empty, from a conversion without a
// key; -1 again means that a width or precision was not given.
struct PercentField {
  std::string key;
  bool hasKey = false;
  bool left = false, zero = false, space = false, plus = false, alternate = false;
  int64_t width = -1;
  int64_t precision = -1;
  char conversion = 0;
};

std::string padPercent(const std::string& body, const PercentField& f, bool numeric,
                       size_t signLength) {
  if (f.width < 0 || static_cast<int64_t>(codePointCount(body)) >= f.width) return body;
  size_t missing = static_cast<size_t>(f.width) - codePointCount(body);
  // '-' is tested before '0', so left alignment wins when both flags are set.
  if (f.left) return body + std::string(missing, ' ');
  // Zeros go between the sign or prefix and the digits. Text conversions ignore the flag and get
  // spaces.
  if (f.zero && numeric)
    return body.substr(0, signLength) + std::string(missing, '0') + body.substr(signLength);
  return std::string(missing, ' ') + body;
}

std::string percentSign(bool negative, const PercentField& f) {
  if (negative) return "-";
  // '+' wins over the space flag when both are given.
  if (f.plus) return "+";
  if (f.space) return " ";
  return "";
}

// Formats one value for a conversion that percentFormat has already checked against its list, so
// the empty result at the end is not reached from there.
std::string convertOne(const PercentField& f, const Value& v) {
  char c = f.conversion;
  switch (c) {
    case 's':
    case 'r':
    case 'a': {
      std::string body = c == 's' ? toStr(v) : toRepr(v);
      if (f.precision >= 0) {
        auto cps = codePoints(body);
        if (static_cast<int64_t>(cps.size()) > f.precision) {
          std::string cut;
          for (int64_t k = 0; k < f.precision; ++k) cut += cps[static_cast<size_t>(k)];
          body = std::move(cut);
        }
      }
      return padPercent(body, f, false, 0);
    }
    case 'c': {
      std::string body;
      if (v.isInt() || v.isBool()) {
        if (v.asInt() < 0 || v.asInt() > 0x10FFFF) fail("%c arg not in range(0x110000)");
        unicode::appendUtf8(body, static_cast<char32_t>(v.asInt()));
      } else if (v.isString() && codePointCount(v.asString()) == 1) {
        // A string is accepted here only if it is exactly one code point long, whatever its byte
        // count.
        body = v.asString();
      } else {
        fail(std::string("%c requires an int or a unicode character, not ") + v.typeName());
      }
      return padPercent(body, f, false, 0);
    }
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
      int64_t n;
      if (v.isInt() || v.isBool()) {
        n = v.asInt();
      } else if (v.isFloat() && (c == 'd' || c == 'i' || c == 'u')) {
        double d = v.asDouble();
        if (std::isnan(d)) fail("cannot convert float NaN to integer");
        if (std::isinf(d)) fail("cannot convert float infinity to integer");
        // The bound lies a little under 2^63, about 9.223e18, so the cast below can't overflow.
        // NaN is handled earlier because it would pass this comparison.
        if (std::fabs(d) >= 9.2e18) fail("integer does not fit in 64 bits");
        n = static_cast<int64_t>(std::trunc(d));
      } else if (c == 'd' || c == 'i' || c == 'u') {
        fail(std::string("%") + c + " format: a real number is required, not " + v.typeName());
      } else {
        fail(std::string("%") + c + " format: an integer is required, not " + v.typeName());
      }
      int base = (c == 'o') ? 8 : (c == 'x' || c == 'X') ? 16 : 10;
      std::string digits = toBase(magnitude(n), base, c == 'X');
      // For integers the precision is a minimum digit count, filled before sign and prefix are
      // added: -7 under "%.3d" is "-007".
      if (f.precision >= 0 && static_cast<int64_t>(digits.size()) < f.precision)
        digits.insert(0, static_cast<size_t>(f.precision) - digits.size(), '0');
      std::string prefix;
      if (f.alternate && base == 8) prefix = "0o";
      if (f.alternate && base == 16) prefix = c == 'X' ? "0X" : "0x";
      std::string sign = percentSign(n < 0, f);
      return padPercent(sign + prefix + digits, f, true, sign.size() + prefix.size());
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G': {
      if (!v.isNumber()) fail(std::string("must be real number, not ") + v.typeName());
      double d = v.asDouble();
      int p = f.precision < 0 ? 6 : static_cast<int>(f.precision);
      // Only '#', the precision and the letter go to snprintf. Sign and width are left to
      // percentSign and padPercent, so that zeros land after the sign.
      std::string fmt = std::string("%") + (f.alternate ? "#" : "") + ".*" + c;
      bool negative = std::signbit(d) && !std::isnan(d);
      std::string text = printf1(fmt.c_str(), p, std::fabs(d));
      std::string sign = percentSign(negative, f);
      bool finite = std::isfinite(d);
      // Infinity and NaN count as non-numeric for padding, so the '0' flag gives them spaces.
      return padPercent(sign + text, f, finite, sign.size());
    }
    default:
      break;
  }
  return {};
}

}  // namespace

// Scans the format once, copying plain text and replacing each conversion. Conversions with a key
// look it up in the mapping; the others, and every '*', take the next positional value in order.
std::string percentFormat(const std::string& format, const Value& values) {
  bool mapping = values.isDict();
  // Anything but a tuple is a single argument, a list or mapping included, so one "%s" can print a
  // whole mapping.
  ValueList positional = values.isTuple() ? values.asList() : ValueList{values};
  size_t next = 0;
  bool usedMapping = false;
  std::string out;
  auto take = [&]() -> const Value& {
    if (next >= positional.size()) fail("not enough arguments for format string");
    return positional[next++];
  };
  for (size_t i = 0; i < format.size(); ++i) {
    char ch = format[i];
    if (ch != '%') {
      out += ch;
      continue;
    }
    size_t start = i;
    if (++i >= format.size()) fail("incomplete format");
    PercentField f;
    if (format[i] == '(') {
      if (!mapping) fail("format requires a mapping");
      // Parentheses nest inside a key, so "%(a(b))s" looks up "a(b)".
      int depth = 1;
      size_t k = i + 1;
      for (; k < format.size() && depth > 0; ++k) {
        if (format[k] == '(')
          ++depth;
        else if (format[k] == ')')
          --depth;
      }
      if (depth > 0) fail("incomplete format key");
      // k is already one past the closing parenthesis, hence the 2 taken off: one for each
      // bracket.
      f.key = format.substr(i + 1, k - i - 2);
      f.hasKey = true;
      usedMapping = true;
      i = k;
      if (i >= format.size()) fail("incomplete format");
    }
    for (; i < format.size(); ++i) {
      char flag = format[i];
      if (flag == '-')
        f.left = true;
      else if (flag == '0')
        f.zero = true;
      else if (flag == ' ')
        f.space = true;
      else if (flag == '+')
        f.plus = true;
      else if (flag == '#')
        f.alternate = true;
      else
        break;
    }
    // Takes its number from the arguments before the value itself is taken, so "%*d" with (5, 42)
    // pads 42 to width 5.
    auto starValue = [&](const char* what) -> int64_t {
      const Value& v = take();
      if (!v.isInt() && !v.isBool()) fail(std::string("* wants int"));
      if (v.asInt() > kMaxFieldNumber || v.asInt() < -kMaxFieldNumber)
        fail(std::string(what) + " too big");
      return v.asInt();
    };
    if (i < format.size() && format[i] == '*') {
      f.width = starValue("width");
      // A negative width from '*' means left alignment. The range check in starValue has bounded
      // it, so the negation can't overflow.
      if (f.width < 0) {
        f.left = true;
        f.width = -f.width;
      }
      ++i;
    } else {
      f.width = readNumber(format, i);
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (i < format.size() && format[i] == '*') {
        f.precision = std::max<int64_t>(0, starValue("precision"));
        ++i;
      } else {
        // A dot without digits means precision 0, as readNumber's -1 is raised to 0.
        f.precision = std::max<int64_t>(0, readNumber(format, i));
      }
    }
    while (i < format.size() && (format[i] == 'h' || format[i] == 'l' || format[i] == 'L')) ++i;
    if (i >= format.size()) fail("incomplete format");
    f.conversion = format[i];
    // A literal percent sign takes no argument of its own and is handled before the check for
    // known letters, which doesn't list it.
    if (f.conversion == '%') {
      out += '%';
      continue;
    }
    static const std::string known = "sradiuoxXeEfFgGc";
    // Checked before a value is taken or looked up, so a bad letter is reported even if its
    // argument is missing too.
    if (known.find(f.conversion) == std::string::npos) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "unsupported format character '%c' (0x%x) at index %zu",
                    f.conversion, static_cast<unsigned char>(f.conversion), i);
      (void)start;
      fail(buf);
    }
    if (f.hasKey) {
      const Value* v = values.asDict().find(std::string_view(f.key));
      if (!v) fail("'" + f.key + "'");
      out += convertOne(f, *v);
    } else {
      out += convertOne(f, take());
    }
  }
  // A mapping may hold entries the format doesn't use, but leftover positional values are an
  // error, including a lone value given to a format without conversions.
  if (!mapping && next < positional.size())
    fail("not all arguments converted during string formatting");
  (void)usedMapping;
  return out;
}

}  // namespace corlith::jinja

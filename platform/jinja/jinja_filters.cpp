// The filters and tests templates apply with "|" and "is".
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include "platform/jinja/jinja_filters_extra.h"
#include "platform/jinja/jinja_interpreter.h"
#include "platform/jinja/jinja_text.h"
#include "platform/unicode/unicode.h"

namespace corlith::jinja {

// ---- attribute paths ("a.b.0") ----

Value attributePath(Interpreter& in, const Value& v, const std::string& path) {
  // Walks the path one dotted part at a time, with each lookup starting from the previous result.
  // On "a.b.0" that is the name a, then the name b, then index 0. An undefined final result is
  // returned rather than reported, which is what lets map apply its default.
  Value cur = v;
  size_t pos = 0;
  // This condition holds on every pass, since a dot found at index i gives pos = i + 1, at most
  // path.size(). The way out is the break after the last part. A path ending in a dot therefore
  // still yields one final empty part.
  while (pos <= path.size()) {
    size_t dot = path.find('.', pos);
    std::string part = path.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // Reports an undefined value met in the middle of a path before anything is looked up on it.
    // The pos > 0 check exempts the starting value, which goes straight to the lookup below.
    if (cur.isUndefined() && pos > 0) Interpreter::undefinedUse(cur);
    // A part made of digits becomes an integer key whatever the current value is, so "0" on a dict
    // looks up the integer 0, not the text "0". A part such as "-1" fails this check because of
    // its minus sign and is treated as a name.
    if (!part.empty() &&
        std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      cur = in.getItem(cur, Value(static_cast<int64_t>(std::stoll(part))));
    else if (cur.isDict() || cur.isObject())
      cur = in.getItem(cur, Value(part));
    else
      cur = in.getAttribute(cur, part);
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return cur;
}

namespace {

// Builds the comparison key shared by unique, sort, dictsort, max and min. Just a top-level string
// is lowered; strings nested in a list or dict keep their case. Callers compare the key but return
// the original item.
Value caseFold(const Value& v, bool caseSensitive) {
  if (!caseSensitive && v.isString()) return Value(lower(v.asString()));
  return v;
}

// Strips the leading arguments that map and the select family consume themselves, leaving what the
// inner filter or test should see. Keywords are copied whole, so a caller that must not forward
// them has to clear them.
CallArgs restArgs(const CallArgs& args, size_t from) {
  CallArgs rest;
  // The guard keeps begin() + from inside the vector; with from at or past the end, rest simply
  // has no positional arguments.
  if (args.positional.size() > from)
    rest.positional.assign(args.positional.begin() + static_cast<ptrdiff_t>(from),
                           args.positional.end());
  rest.keywords = args.keywords;
  return rest;
}

// ---- filters ----

Value fTojson(Interpreter& in, const Value& v, CallArgs& args) {
  ToJSONOptions o;
  // An absent or none indent leaves the option at its ToJSONOptions default, which is distinct
  // from passing 0.
  if (const Value* indent = args.get(0, "indent"); indent && !indent->isNone()) {
    if (indent->isString()) throw TemplateError::render("tojson: a string indent is not supported");
    int64_t width = needInt(*indent, "indent");
    // The upper bound is tested on the 64-bit value, before the narrowing cast to int below.
    // Negative widths are raised to 0, so -2 acts like 0 while 65 is refused.
    if (width > 64)
      throw TemplateError::render("tojson: indent " + std::to_string(width) + " is too large");
    o.indent = static_cast<int>(std::max<int64_t>(0, width));
  }
  // The pair is ordered item separator first, key separator second, and both must be strings.
  if (const Value* seps = args.get(1, "separators"); seps && !seps->isNone()) {
    if (!seps->isList() || seps->asList().size() != 2)
      throw TemplateError::render("tojson: separators must be a pair");
    o.hasItemSeparator = true;
    o.itemSeparator = needString(seps->asList()[0], "separator");
    o.keySeparator = needString(seps->asList()[1], "separator");
  }
  if (const Value* sortKeys = args.get(2, "sort_keys")) o.sortKeys = sortKeys->truthy();
  // Index 99 lies far beyond the positional arguments of an ordinary call, so in practice this
  // option is reached by keyword. The map filter uses the same index for attribute and default.
  if (const Value* ascii = args.get(99, "ensure_ascii")) o.asciiOnly = ascii->truthy();
  // An undefined value is reported here instead of being handed to the serializer.
  if (v.isUndefined()) Interpreter::undefinedUse(v);
  std::string text = toJSONText(v, o);
  in.checkSize(text.size());
  return Value(std::move(text));
}

// Replaces undefined values, and with boolean set also falsy ones. So 0 with default(5) stays 0,
// while 0 with default(5, true) becomes 5. None counts as a defined value and passes through
// unless boolean is set.
Value fDefault(Interpreter&, const Value& v, CallArgs& args) {
  Value fallback = args.getOr(0, "default_value", Value(""));
  bool boolean = args.getOr(1, "boolean", Value(false)).truthy();
  if (v.isUndefined() || (boolean && !v.truthy())) return fallback;
  return v;
}

Value fLength(Interpreter&, const Value& v, CallArgs&) {
  switch (v.kind()) {
    case Value::Kind::undefined:
      return Value(int64_t{0});
    case Value::Kind::string:
      // Counts code points rather than bytes, so an accented letter stored as two UTF-8 bytes has
      // length 1.
      return Value(static_cast<int64_t>(codePointCount(v.asString())));
    case Value::Kind::list:
      return Value(static_cast<int64_t>(v.asList().size()));
    case Value::Kind::dict:
    // Objects share the dict branch and are measured by their number of entries.
    case Value::Kind::object:
      return Value(static_cast<int64_t>(v.asDict().entries.size()));
    default:
      throw TemplateError::render(std::string("object of type '") + v.typeName() +
                                  "' has no len()");
  }
}

Value fJoin(Interpreter& in, const Value& v, CallArgs& args) {
  std::string sep = toStr(args.getOr(0, "d", Value("")));
  const Value* attribute = args.get(1, "attribute");
  std::string out;
  // A flag is used instead of testing whether out is empty, because a first item that prints as
  // nothing must still be followed by a separator.
  bool first = true;
  for (const Value& item : in.iterate(v)) {
    if (!first) out += sep;
    first = false;
    out += toStr(attribute ? attributePath(in, item, toStr(*attribute)) : item);
    // The size is checked after each item rather than once at the end, so an oversized result is
    // noticed while it grows.
    in.checkSize(out.size());
  }
  return Value(std::move(out));
}

Value fMap(Interpreter& in, const Value& v, CallArgs& args) {
  ValueList out;
  ValueList items = in.iterate(v);
  // The attribute form applies just when there are no positional arguments. With a filter name
  // given, attribute stays among the keywords and is forwarded to that filter.
  if (const Value* attribute = args.get(99, "attribute"); attribute && args.positional.empty()) {
    const Value* fallback = args.get(99, "default");
    for (const Value& item : items) {
      Value got = attributePath(in, item, toStr(*attribute));
      // The fallback covers a last part that is undefined. A gap earlier in the path has already
      // gone to undefinedUse inside attributePath, before this line is reached.
      out.push_back(got.isUndefined() && fallback ? *fallback : got);
    }
    return Value::list(std::move(out));
  }
  if (args.positional.empty())
    throw TemplateError::render("map requires a filter name or an attribute");
  std::string name = needString(args.positional[0], "map filter name");
  CallArgs rest = restArgs(args, 1);
  for (const Value& item : items) {
    // Filters take CallArgs by mutable reference, so each item gets its own copy and one call
    // cannot alter the arguments of the next.
    CallArgs copy = rest;
    out.push_back(in.applyFilter(name, item, copy));
  }
  return Value::list(std::move(out));
}

// Shared body of select, reject, selectattr and rejectattr. byAttribute shifts the position of the
// test name by one, and keep says which test outcome retains an item.
Value selectImpl(Interpreter& in, const Value& v, CallArgs& args, bool byAttribute, bool keep) {
  ValueList out;
  size_t testAt = byAttribute ? 1 : 0;
  std::string attribute;
  if (byAttribute) {
    if (args.positional.empty()) throw TemplateError::render("selectattr requires an attribute");
    attribute = toStr(args.positional[0]);
  }
  bool hasTest = args.positional.size() > testAt;
  std::string test = hasTest ? needString(args.positional[testAt], "test name") : std::string();
  // For selectattr("role", "equalto", "user") testAt is 1, so test is "equalto" and rest starts at
  // index 2 with "user". Without a test name, rest is empty and goes unused.
  CallArgs rest = restArgs(args, testAt + 1);
  // Drops the keywords copied by restArgs, so the test receives positional arguments alone.
  rest.keywords.clear();
  for (const Value& item : in.iterate(v)) {
    Value subject = byAttribute ? attributePath(in, item, attribute) : item;
    bool pass;
    if (hasTest) {
      CallArgs copy = rest;
      pass = in.applyTest(test, subject, copy);
    } else {
      // With no test named, the truthiness of the item or its attribute decides.
      pass = subject.truthy();
    }
    // The whole item is kept, even when the decision was made on one of its attributes. Input
    // order is preserved.
    if (pass == keep) out.push_back(item);
  }
  return Value::list(std::move(out));
}
Value fSelect(Interpreter& in, const Value& v, CallArgs& a) {
  return selectImpl(in, v, a, false, true);
}
Value fReject(Interpreter& in, const Value& v, CallArgs& a) {
  return selectImpl(in, v, a, false, false);
}
Value fSelectattr(Interpreter& in, const Value& v, CallArgs& a) {
  return selectImpl(in, v, a, true, true);
}
Value fRejectattr(Interpreter& in, const Value& v, CallArgs& a) {
  return selectImpl(in, v, a, true, false);
}

Value fItems(Interpreter&, const Value& v, CallArgs&) {
  ValueList out;
  // Undefined is treated as an empty mapping, so a loop over its items runs zero times; other
  // non-dict values, including objects, are refused.
  if (v.isUndefined()) return Value::list();
  if (!v.isDict()) throw TemplateError::render("items: can only get item pairs from a mapping");
  for (const auto& [k, val] : v.asDict().entries) out.push_back(Value::list({k, val}, true));
  return Value::list(std::move(out));
}

Value fList(Interpreter& in, const Value& v, CallArgs&) { return Value::list(in.iterate(v)); }

// An empty input gives an undefined value instead of an error, so a following default filter can
// supply a replacement. The last filter does the same.
Value fFirst(Interpreter& in, const Value& v, CallArgs&) {
  ValueList items = in.iterate(v);
  return items.empty() ? Value::undefined("No first item, sequence was empty.") : items.front();
}

Value fLast(Interpreter& in, const Value& v, CallArgs&) {
  ValueList items = in.iterate(v);
  return items.empty() ? Value::undefined("No last item, sequence was empty.") : items.back();
}

Value fReplace(Interpreter& in, const Value& v, CallArgs& args) {
  std::string s = toStr(v);
  const Value* from = args.get(0, "old");
  const Value* to = args.get(1, "new");
  if (!from || !to) throw TemplateError::render("replace requires two arguments");
  int64_t count = -1;
  // A none count is treated as if it had been omitted, leaving -1.
  if (const Value* c = args.get(2, "count"); c && !c->isNone()) count = needInt(*c, "count");
  // The output limit is passed into the replacement itself, because many short matches with a long
  // replacement can grow the text far beyond its input size.
  return Value(replaceAll(s, toStr(*from), toStr(*to), count, in.maxOutputBytes()));
}

Value fString(Interpreter&, const Value& v, CallArgs&) { return Value(toStr(v)); }

// 1: read; 0: not an integer text; -1: an integer beyond 64 bits.
int parseIntText(std::string text, int base, int64_t& out) {
  text.erase(std::remove(text.begin(), text.end(), '_'), text.end());
  std::string t = strip(text, nullptr, true, true);
  if (t.empty()) return 0;
  char* end = nullptr;
  // strtoll sets errno on failure but does not clear it on success, so a stale value from an
  // earlier call would look like an overflow.
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, base);
  // Leftover text is checked before the range. "1e30" stops at the "e" and returns 0, which lets
  // fInt try it as a float instead of reporting an integer overflow.
  if (*end != '\0') return 0;
  if (errno == ERANGE) return -1;
  if (errno != 0) return 0;
  out = v;
  return 1;
}

// Numbers are converted directly; strings are tried as an integer and then as a float. Values that
// cannot be read, including none and lists, give the fallback, while finite values too large for
// the type raise an error.
Value fInt(Interpreter&, const Value& v, CallArgs& args) {
  Value fallback = args.getOr(0, "default", Value(int64_t{0}));
  int base = static_cast<int>(needInt(args.getOr(1, "base", Value(int64_t{10})), "base"));
  if (v.isInt()) return v;
  if (v.isBool()) return Value(v.asInt());
  // Integers are 64-bit here: a value beyond that is refused, never turned into another number.
  auto tooLarge = [](const std::string& what) -> Value {
    throw TemplateError::render("int: " + what + " does not fit in a 64-bit integer");
  };
  if (v.isFloat()) {
    double d = v.asDouble();
    if (!std::isfinite(d)) return fallback;
    // The constant is 2 to the power 63, one more than the largest int64_t. The check has to
    // precede the cast, because converting an out-of-range double to an integer is undefined in
    // C++.
    if (std::fabs(d) >= 9223372036854775808.0) return tooLarge(formatFloat(d));
    return Value(static_cast<int64_t>(d));
  }
  if (v.isString()) {
    int64_t out;
    int read = parseIntText(v.asString(), base, out);
    if (read > 0) return Value(out);
    if (read < 0) return tooLarge("'" + v.asString() + "'");
    char* end = nullptr;
    // Second attempt for text that is not a plain integer: "3.7" stops strtoll at the point, is
    // read here as 3.7, and the cast truncates toward zero to give 3.
    std::string t = strip(v.asString(), nullptr, true, true);
    double d = std::strtod(t.c_str(), &end);
    if (!t.empty() && *end == '\0' && std::isfinite(d)) {
      if (std::fabs(d) >= 9223372036854775808.0) return tooLarge("'" + v.asString() + "'");
      return Value(static_cast<int64_t>(d));
    }
  }
  return fallback;
}

// Unlike fInt, this has no finiteness check, so text that strtod reads as infinity or NaN is
// returned as that value rather than the fallback.
Value fFloat(Interpreter&, const Value& v, CallArgs& args) {
  Value fallback = args.getOr(0, "default", Value(0.0));
  if (v.isNumber()) return Value(v.asDouble());
  if (v.isString()) {
    std::string t = strip(v.asString(), nullptr, true, true);
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    // The empty check is needed because strtod consumes nothing from blank text, which leaves end
    // at the terminator and would otherwise pass as a successful 0.
    if (!t.empty() && *end == '\0') return Value(d);
  }
  return fallback;
}

Value fRound(Interpreter&, const Value& v, CallArgs& args) {
  int64_t precision = needInt(args.getOr(0, "precision", Value(int64_t{0})), "precision");
  std::string method = toStr(args.getOr(1, "method", Value("common")));
  if (!v.isNumber())
    throw TemplateError::render(std::string("round: a number is required, not ") + v.typeName());
  double d = v.asDouble();
  double scale = std::pow(10.0, static_cast<double>(precision));
  // The floor and ceil methods scale, round and scale back: 2.345 at precision 2 becomes 234.5,
  // then 234, then 2.34. They go through double, so integer input yields a float.
  if (method == "floor") return Value(std::floor(d * scale) / scale);
  if (method == "ceil") return Value(std::ceil(d * scale) / scale);
  if (method != "common") throw TemplateError::render("method must be 'common', 'ceil' or 'floor'");
  // An integer has no fraction to round at a precision of 0 or more, so it is returned as an
  // integer without passing through double.
  if ((v.isInt() || v.isBool()) && precision >= 0) return Value(v.asInt());
  // Correctly rounded, half to even, as Python's round does on the exact binary value.
  char buf[400];
  // Beyond 399 characters snprintf cuts the text short. With precision at most 299 this takes an
  // integer part of about 99 digits, and doubles that large are whole numbers, so the lost digits
  // are zeros.
  if (precision >= 0 && precision < 300) {
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(precision), d);
    return Value(std::strtod(buf, nullptr));
  }
  // Reached for negative precision, or 300 and above. At precision -2 the scale is 0.01, so 1234.0
  // becomes 12.34, then 12, then about 1200.
  return Value(std::nearbyint(d * scale) / scale);
}

Value fAbs(Interpreter&, const Value& v, CallArgs&) {
  if (v.isFloat()) return Value(std::fabs(v.asDouble()));
  if (v.isInt() || v.isBool()) {
    int64_t i = v.asInt();
    // The smallest int64_t has no positive counterpart, so negating it would overflow; it is
    // refused before the negation.
    if (i == INT64_MIN) throw TemplateError::render("integer overflow");
    return Value(i < 0 ? -i : i);
  }
  throw TemplateError::render(std::string("bad operand type for abs(): '") + v.typeName() + "'");
}

// Keeps the first item for each distinct key, in input order. Keys are compared by valuesEqual in
// a linear scan, so they need neither a hash nor an ordering.
Value fUnique(Interpreter& in, const Value& v, CallArgs& args) {
  bool caseSensitive = args.getOr(0, "case_sensitive", Value(false)).truthy();
  const Value* attribute = args.get(1, "attribute");
  ValueList out, seen;
  for (const Value& item : in.iterate(v)) {
    Value key =
        caseFold(attribute ? attributePath(in, item, toStr(*attribute)) : item, caseSensitive);
    bool dup = false;
    for (const Value& s : seen) dup = dup || valuesEqual(s, key);
    if (dup) continue;
    // Reports the cost of the scan to the interpreter, as the work grows with the square of the
    // distinct keys. With 640 keys already seen this counts 10 iterations; below 64 it counts
    // none.
    in.countIterations(static_cast<int64_t>(seen.size()) / 64);
    seen.push_back(key);
    out.push_back(item);
  }
  return Value::list(std::move(out));
}

Value fSort(Interpreter& in, const Value& v, CallArgs& args) {
  bool reverse = args.getOr(0, "reverse", Value(false)).truthy();
  bool caseSensitive = args.getOr(1, "case_sensitive", Value(false)).truthy();
  const Value* attribute = args.get(2, "attribute");
  ValueList items = in.iterate(v);
  std::vector<std::pair<Value, Value>> keyed;
  // Keys are computed once per item up front, so attribute lookups and lowercasing are not
  // repeated for each comparison.
  for (Value& item : items)
    keyed.emplace_back(
        caseFold(attribute ? attributePath(in, item, toStr(*attribute)) : item, caseSensitive),
        item);
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    int c = compareValues(a.first, b.first);
    // Reversing the comparison, rather than the sorted list, keeps equal items in input order.
    // Sorting b, A, a in reverse without case sensitivity gives b, A, a, not b, a, A.
    return reverse ? c > 0 : c < 0;
  });
  ValueList out;
  for (auto& [k, item] : keyed) out.push_back(std::move(item));
  return Value::list(std::move(out));
}

Value fReverse(Interpreter& in, const Value& v, CallArgs&) {
  if (v.isString()) {
    // Reverses whole code points, since reversing bytes would break multi-byte UTF-8 sequences. A
    // combining mark is its own code point, so it ends up ahead of its base letter.
    auto cps = codePoints(v.asString());
    std::string out;
    for (auto it = cps.rbegin(); it != cps.rend(); ++it) out += *it;
    return Value(std::move(out));
  }
  ValueList items = in.iterate(v);
  std::reverse(items.begin(), items.end());
  return Value::list(std::move(items));
}

Value fDictsort(Interpreter&, const Value& v, CallArgs& args) {
  bool caseSensitive = args.getOr(0, "case_sensitive", Value(false)).truthy();
  std::string by = toStr(args.getOr(1, "by", Value("key")));
  bool reverse = args.getOr(2, "reverse", Value(false)).truthy();
  if (!v.isDict()) throw TemplateError::render("dictsort: a mapping is required");
  int pos = by == "key" ? 0 : by == "value" ? 1 : -1;
  if (pos < 0) throw TemplateError::render("You can only sort by either 'key' or 'value'");
  // Sorts a copy of the entries, leaving the order of the original dict untouched.
  std::vector<std::pair<Value, Value>> entries = v.asDict().entries;
  std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    int c = compareValues(caseFold(pos == 0 ? a.first : a.second, caseSensitive),
                          caseFold(pos == 0 ? b.first : b.second, caseSensitive));
    return reverse ? c > 0 : c < 0;
  });
  ValueList out;
  for (auto& [k, val] : entries) out.push_back(Value::list({k, val}, true));
  return Value::list(std::move(out));
}

// Cuts the input into rows of n items. Five items with linecount 3 give a row of three and a row
// of two, and a fill_with value pads the second row to three.
Value fBatch(Interpreter& in, const Value& v, CallArgs& args) {
  int64_t n = needInt(args.getOr(0, "linecount", Value(int64_t{1})), "linecount");
  if (n <= 0) throw TemplateError::render("batch: linecount must be positive");
  const Value* fill = args.get(1, "fill_with");
  ValueList out, cur;
  for (const Value& item : in.iterate(v)) {
    cur.push_back(item);
    if (static_cast<int64_t>(cur.size()) == n) {
      out.push_back(Value::list(std::move(cur)));
      // A moved-from vector has an unspecified state, so it is cleared before the next row is
      // collected.
      cur.clear();
    }
  }
  if (!cur.empty()) {
    if (fill && !fill->isNone())
      while (static_cast<int64_t>(cur.size()) < n) cur.push_back(*fill);
    out.push_back(Value::list(std::move(cur)));
  }
  return Value::list(std::move(out));
}

Value fIndent(Interpreter& in, const Value& v, CallArgs& args) {
  Value widthV = args.getOr(0, "width", Value(int64_t{4}));
  int64_t width = widthV.isString() ? 0 : std::max<int64_t>(0, needInt(widthV, "width"));
  // The width is checked before the padding string is built, so a huge number does not first cause
  // a huge allocation.
  in.checkSize(static_cast<uint64_t>(width));
  // A string width is used as the padding itself; a number means that many spaces, with negative
  // numbers treated as 0.
  std::string pad =
      widthV.isString() ? widthV.asString() : std::string(static_cast<size_t>(width), ' ');
  bool first = args.getOr(1, "first", Value(false)).truthy();
  bool blank = args.getOr(2, "blank", Value(false)).truthy();
  std::string s = toStr(v);
  std::string out;
  size_t pos = 0;
  bool isFirst = true;
  while (true) {
    size_t nl = s.find('\n', pos);
    std::string line = s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // The first line follows the first option alone, even when it is blank. Later lines are padded
    // if blank is set or they hold something other than whitespace.
    bool indentThis = isFirst ? first : (blank || !strip(line, nullptr, true, true).empty());
    if (indentThis && !(isFirst && line.empty() && !blank && nl == std::string::npos && false))
      out += pad;
    out += line;
    in.checkSize(out.size());
    if (nl == std::string::npos) break;
    out += '\n';
    pos = nl + 1;
    isFirst = false;
  }
  return Value(std::move(out));
}
Value fWordcount(Interpreter&, const Value& v, CallArgs&) {
  std::string s = toStr(v);
  int64_t n = 0;
  bool inWord = false;
  // Counts transitions into a word: n rises when a word code point follows a non-word one or
  // starts the text. "one, two" gives 2, as the comma and space merely end the first word.
  for (std::string_view cp : codePoints(s)) {
    bool w = isWordCodePoint(unicode::decodeUtf8At(cp, 0).value);
    if (w && !inWord) ++n;
    inWord = w;
  }
  return Value(n);
}

// Returns the value unchanged and leaves no mark on it, so a later escape treats it like any other
// text.
Value fSafe(Interpreter&, const Value& v, CallArgs&) { return v; }

Value fEscape(Interpreter&, const Value& v, CallArgs&) {
  std::string out;
  // Working byte by byte is sound for UTF-8, because the five characters replaced are ASCII and
  // never occur inside a multi-byte sequence. An ampersand that already begins an entity is
  // replaced again.
  for (char c : toStr(v)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return Value(std::move(out));
}

Value fTrim(Interpreter&, const Value& v, CallArgs& args) {
  const Value* chars = args.get(0, "chars");
  return Value(strip(toStr(v), chars, true, true));
}
Value fUpper(Interpreter&, const Value& v, CallArgs&) { return Value(upper(toStr(v))); }
Value fLower(Interpreter&, const Value& v, CallArgs&) { return Value(lower(toStr(v))); }
Value fTitle(Interpreter&, const Value& v, CallArgs&) { return Value(titleFilter(toStr(v))); }
Value fCapitalize(Interpreter&, const Value& v, CallArgs&) { return Value(capitalize(toStr(v))); }

// Shared by max and min. The comparison is strict, so the earliest of several equal items wins,
// and the original item is returned rather than its lowered key or attribute.
Value extreme(Interpreter& in, const Value& v, CallArgs& args, bool wantMax) {
  bool caseSensitive = args.getOr(0, "case_sensitive", Value(false)).truthy();
  const Value* attribute = args.get(1, "attribute");
  ValueList items = in.iterate(v);
  if (items.empty()) return Value::undefined("No aggregated item, sequence was empty.");
  size_t best = 0;
  auto key = [&](const Value& item) {
    return caseFold(attribute ? attributePath(in, item, toStr(*attribute)) : item, caseSensitive);
  };
  for (size_t i = 1; i < items.size(); ++i) {
    int c = compareValues(key(items[i]), key(items[best]));
    if (wantMax ? c > 0 : c < 0) best = i;
  }
  return items[best];
}
Value fMax(Interpreter& in, const Value& v, CallArgs& a) { return extreme(in, v, a, true); }
Value fMin(Interpreter& in, const Value& v, CallArgs& a) { return extreme(in, v, a, false); }

Value fSum(Interpreter& in, const Value& v, CallArgs& args) {
  const Value* attribute = args.get(0, "attribute");
  // The start value takes part in the type rules: the total becomes a float as soon as it or an
  // item is one. With no items, start is returned without a number check.
  Value total = args.getOr(1, "start", Value(int64_t{0}));
  for (const Value& item : in.iterate(v)) {
    Value x = attribute ? attributePath(in, item, toStr(*attribute)) : item;
    if (!x.isNumber() || !total.isNumber())
      throw TemplateError::render("sum: numbers are required");
    if (x.isFloat() || total.isFloat())
      total = Value(total.asDouble() + x.asDouble());
    else
      total = Value(total.asInt() + x.asInt());
  }
  return total;
}

Value fAttr(Interpreter& in, const Value& v, CallArgs& args) {
  const Value* name = args.get(0, "name");
  if (!name) throw TemplateError::render("attr requires a name");
  return in.getAttribute(v, toStr(*name));
}

Value fCenter(Interpreter& in, const Value& v, CallArgs& args) {
  std::string s = toStr(v);
  int64_t width = needInt(args.getOr(0, "width", Value(int64_t{80})), "width");
  in.checkSize(static_cast<uint64_t>(std::max<int64_t>(0, width)));
  int64_t len = static_cast<int64_t>(codePointCount(s));
  if (width <= len) return Value(s);
  int64_t total = width - len;
  // Splits the padding, giving the odd space to the left just when width is odd too. For "ab" in
  // 5, total is 3 and left is 1 + 1 = 2; for "abc" in 6, total is 3 and left is 1, with 2 on the
  // right.
  int64_t left = total / 2 + (total & width & 1);
  return Value(std::string(static_cast<size_t>(left), ' ') + s +
               std::string(static_cast<size_t>(total - left), ' '));
}

// The table is built on first use, so it does not depend on the initialization order of other
// globals. Its string_view keys point at literals, which live as long as the program; a key made
// from a temporary string would dangle.
const std::unordered_map<std::string_view, FilterFn>& filterTable() {
  static const std::unordered_map<std::string_view, FilterFn> table = {
      {"tojson", fTojson},
      {"default", fDefault},
      {"d", fDefault},
      {"length", fLength},
      {"count", fLength},
      {"join", fJoin},
      {"map", fMap},
      {"select", fSelect},
      {"reject", fReject},
      {"selectattr", fSelectattr},
      {"rejectattr", fRejectattr},
      {"items", fItems},
      {"list", fList},
      {"first", fFirst},
      {"last", fLast},
      {"replace", fReplace},
      {"string", fString},
      {"int", fInt},
      {"float", fFloat},
      {"round", fRound},
      {"abs", fAbs},
      {"unique", fUnique},
      {"sort", fSort},
      {"reverse", fReverse},
      {"dictsort", fDictsort},
      {"batch", fBatch},
      {"indent", fIndent},
      {"wordcount", fWordcount},
      {"safe", fSafe},
      {"escape", fEscape},
      {"e", fEscape},
      {"forceescape", fEscape},
      {"trim", fTrim},
      {"upper", fUpper},
      {"lower", fLower},
      {"title", fTitle},
      {"capitalize", fCapitalize},
      {"max", fMax},
      {"min", fMin},
      {"sum", fSum},
      {"attr", fAttr},
      {"center", fCenter},
  };
  return table;
}

// ---- tests ----

Value arg0(CallArgs& args, const char* test) {
  if (args.positional.empty())
    throw TemplateError::render(std::string("test '") + test + "' requires an argument");
  return args.positional[0];
}

bool tDefined(Interpreter&, const Value& v, CallArgs&) { return !v.isUndefined(); }
bool tUndefined(Interpreter&, const Value& v, CallArgs&) { return v.isUndefined(); }
bool tNone(Interpreter&, const Value& v, CallArgs&) { return v.isNone(); }
bool tString(Interpreter&, const Value& v, CallArgs&) { return v.isString(); }
bool tNumber(Interpreter&, const Value& v, CallArgs&) { return v.isNumber(); }
// A value counts as an integer if it is stored as one or reports exact integer digits. tFloat
// negates the same digit check, so a float value satisfies exactly one of the two; change them
// together.
bool tInteger(Interpreter&, const Value& v, CallArgs&) {
  return v.isInt() || v.exactIntegerDigits();
}
bool tFloat(Interpreter&, const Value& v, CallArgs&) {
  return v.isFloat() && !v.exactIntegerDigits();
}
bool tBoolean(Interpreter&, const Value& v, CallArgs&) { return v.isBool(); }
bool tMapping(Interpreter&, const Value& v, CallArgs&) { return v.isDict(); }
// Differs from tSequence in one case: undefined counts as iterable but not as a sequence.
bool tIterable(Interpreter&, const Value& v, CallArgs&) {
  return v.isString() || v.isList() || v.isDict() || v.isUndefined();
}
bool tSequence(Interpreter&, const Value& v, CallArgs&) {
  return v.isString() || v.isList() || v.isDict();
}
bool tCallable(Interpreter&, const Value& v, CallArgs&) { return v.isCallable(); }
// Needs an actual boolean, so the number 1 does not pass, unlike a truthiness check.
bool tTrue(Interpreter&, const Value& v, CallArgs&) { return v.isBool() && v.asBool(); }
bool tFalse(Interpreter&, const Value& v, CallArgs&) { return v.isBool() && !v.asBool(); }
bool tEq(Interpreter&, const Value& v, CallArgs& a) { return valuesEqual(v, arg0(a, "eq")); }
bool tNe(Interpreter&, const Value& v, CallArgs& a) { return !valuesEqual(v, arg0(a, "ne")); }
bool tGt(Interpreter&, const Value& v, CallArgs& a) { return compareValues(v, arg0(a, "gt")) > 0; }
bool tGe(Interpreter&, const Value& v, CallArgs& a) { return compareValues(v, arg0(a, "ge")) >= 0; }
bool tLt(Interpreter&, const Value& v, CallArgs& a) { return compareValues(v, arg0(a, "lt")) < 0; }
bool tLe(Interpreter&, const Value& v, CallArgs& a) { return compareValues(v, arg0(a, "le")) <= 0; }
// Membership depends on the container: substring for strings, valuesEqual for list items, keys
// rather than values for dicts and objects. An undefined container holds nothing.
bool tIn(Interpreter&, const Value& v, CallArgs& a) {
  Value container = arg0(a, "in");
  switch (container.kind()) {
    case Value::Kind::string:
      if (!v.isString())
        throw TemplateError::render(
            std::string("'in <string>' requires string as left operand, not ") + v.typeName());
      return container.asString().find(v.asString()) != std::string::npos;
    case Value::Kind::list:
      for (const Value& item : container.asList())
        if (valuesEqual(item, v)) return true;
      return false;
    case Value::Kind::dict:
    case Value::Kind::object:
      return container.asDict().find(v) != nullptr;
    case Value::Kind::undefined:
      return false;
    default:
      throw TemplateError::render(std::string("argument of type '") + container.typeName() +
                                  "' is not iterable");
  }
}
// Compares with 0 rather than 1 because the C++ remainder takes the sign of the dividend: -3 % 2
// is -1.
bool tOdd(Interpreter&, const Value& v, CallArgs&) { return needInt(v, "odd") % 2 != 0; }
bool tEven(Interpreter&, const Value& v, CallArgs&) { return needInt(v, "even") % 2 == 0; }
bool tDivisibleby(Interpreter&, const Value& v, CallArgs& a) {
  int64_t d = needInt(arg0(a, "divisibleby"), "divisor");
  // The divisor is checked first, since a remainder by zero is undefined in C++.
  if (d == 0) throw TemplateError::render("integer modulo by zero");
  return needInt(v, "divisibleby") % d == 0;
}
// Passes when lowercasing changes nothing, so text without cased letters can satisfy both this
// test and tUpperCase.
bool tLowerCase(Interpreter&, const Value& v, CallArgs&) {
  return v.isString() && lower(v.asString()) == v.asString();
}
bool tUpperCase(Interpreter&, const Value& v, CallArgs&) {
  return v.isString() && upper(v.asString()) == v.asString();
}
bool tSameas(Interpreter&, const Value& v, CallArgs& a) {
  Value other = arg0(a, "sameas");
  // Values of different kinds are never the same object, and the branches below rely on both sides
  // having one kind.
  if (v.kind() != other.kind()) return false;
  if (v.isNone() || v.isBool()) return valuesEqual(v, other);
  if (v.isList() || v.isDict() || v.isObject())
    return &v.asDict() == &other.asDict() || (v.isList() && &v.asList() == &other.asList());
  return false;
}
// Goes through findFilter, so names supplied by findExtraFilter are recognised as well as those in
// the table above.
bool tFilter(Interpreter&, const Value& v, CallArgs&) {
  return v.isString() && findFilter(v.asString()) != nullptr;
}
bool tTest(Interpreter&, const Value& v, CallArgs&) {
  return v.isString() && findTest(v.asString()) != nullptr;
}

const std::unordered_map<std::string_view, TestFn>& testTable() {
  static const std::unordered_map<std::string_view, TestFn> table = {
      {"defined", tDefined},
      {"undefined", tUndefined},
      {"none", tNone},
      {"string", tString},
      {"number", tNumber},
      {"integer", tInteger},
      {"float", tFloat},
      {"boolean", tBoolean},
      {"mapping", tMapping},
      {"iterable", tIterable},
      {"sequence", tSequence},
      {"callable", tCallable},
      {"true", tTrue},
      {"false", tFalse},
      {"equalto", tEq},
      {"eq", tEq},
      {"==", tEq},
      {"ne", tNe},
      {"!=", tNe},
      {"gt", tGt},
      {">", tGt},
      {"greaterthan", tGt},
      {"ge", tGe},
      {">=", tGe},
      {"lt", tLt},
      {"<", tLt},
      {"lessthan", tLt},
      {"le", tLe},
      {"<=", tLe},
      {"in", tIn},
      {"odd", tOdd},
      {"even", tEven},
      {"divisibleby", tDivisibleby},
      {"lower", tLowerCase},
      {"upper", tUpperCase},
      {"sameas", tSameas},
      {"filter", tFilter},
      {"test", tTest},
  };
  return table;
}

}  // namespace

FilterFn findFilter(std::string_view name) {
  auto it = filterTable().find(name);
  // The local table is consulted first, so an extra filter with the same name would be hidden by
  // it. An unknown name gets whatever findExtraFilter returns.
  return it == filterTable().end() ? findExtraFilter(name) : it->second;
}

TestFn findTest(std::string_view name) {
  auto it = testTable().find(name);
  // Returns null for an unknown name, so callers must check before calling the result, as tTest
  // does.
  return it == testTable().end() ? nullptr : it->second;
}

}  // namespace corlith::jinja

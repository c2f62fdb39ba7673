// Methods of str, dict and list values (`text.strip()`, `d.items()`, `l.append(x)`).
#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/jinja/jinja_interpreter.h"
#include "platform/jinja/jinja_text.h"
#include "platform/unicode/unicode.h"

namespace corlith::jinja {

// Decides what callMethod may dispatch. A new method needs both a name here and a branch in the
// matching function below: a name without a branch ends in that function's "no attribute" error,
// and a branch without a name is not reached.
bool hasMethod(const Value& object, const std::string& name) {
  static const std::vector<std::string_view> stringMethods = {
      "strip",    "lstrip",    "rstrip",    "split",   "rsplit",       "startswith",   "endswith",
      "replace",  "upper",     "lower",     "title",   "capitalize",   "find",         "rfind",
      "index",    "count",     "format",    "join",    "splitlines",   "isdigit",      "isalpha",
      "isalnum",  "isspace",   "islower",   "isupper", "removeprefix", "removesuffix", "rindex",
      "ljust",    "rjust",     "center",    "zfill",   "partition",    "rpartition",   "casefold",
      "swapcase", "isdecimal", "isnumeric", "istitle", "isascii"};
  static const std::vector<std::string_view> dictMethods = {"items", "keys", "values", "get"};
  static const std::vector<std::string_view> listMethods = {"append", "extend", "pop",
                                                            "insert", "index",  "count"};
  const std::vector<std::string_view>* table = object.isString() ? &stringMethods
                                               : object.isDict() ? &dictMethods
                                               : (object.isList() && !object.isTuple())
                                                   ? &listMethods
                                               : object.isTuple() ? nullptr
                                                                  : nullptr;
  // Tuples get just the two methods that leave the sequence unchanged, which keeps listMethod's
  // in-place edits away from them.
  if (object.isTuple()) return name == "index" || name == "count";
  if (!table) return false;
  return std::find(table->begin(), table->end(), name) != table->end();
}

namespace {

// Tests bytes, read as unsigned char because the <cctype> functions are undefined for negative
// values other than EOF. An empty string fails, as in Python.
bool charTest(const std::string& s, int (*pred)(int)) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!pred(c)) return false;
  return true;
}

// Python's slice bounds for start/end arguments, in code points.
struct Bounds {
  // Views do not own their text, so a Bounds must not outlive the string it was built from.
  std::vector<std::string_view> cps;
  int64_t start = 0, end = 0;
  bool valid = true;  // start <= length
};

// startIndex is the position of the start argument, with end right after it; callers pass 1
// because argument 0 is the text they look for.
Bounds sliceBounds(const std::string& s, const CallArgs& args, size_t startIndex) {
  Bounds b;
  b.cps = codePoints(s);
  int64_t n = static_cast<int64_t>(b.cps.size());
  auto read = [&](size_t i, const char* name, int64_t dflt) {
    const Value* v = args.get(i, name);
    if (!v || v->isNone()) return dflt;
    int64_t x = needInt(*v, "slice index");
    // Negative values count from the end and stop at 0: for a length of 5, -2 becomes 3 and -9
    // becomes 0.
    if (x < 0) x = std::max<int64_t>(0, x + n);
    return x;
  };
  b.start = read(startIndex, "start", 0);
  // end is capped at the length but start is not, so that a start past the end can be told from
  // one exactly at it. In "abc", finding "" from 3 gives 3, while from 4 it gives -1.
  b.end = std::min(read(startIndex + 1, "end", n), n);
  b.valid = b.start <= n;
  return b;
}

// An empty or reversed range gives an empty string. Indexing relies on sliceBounds having kept
// start at 0 or above and end within the length.
std::string joinRange(const Bounds& b) {
  std::string out;
  for (int64_t k = b.start; k < b.end; ++k) out += b.cps[static_cast<size_t>(k)];
  return out;
}

// Compares bytes within the slice. A list or tuple as arg passes when one of its elements matches,
// and an empty one fails.
bool affixTest(const std::string& s, const Value& arg, bool prefix, const CallArgs& args) {
  Bounds b = sliceBounds(s, args, 1);
  if (!b.valid) return false;
  std::string window = b.start < b.end ? joinRange(b) : std::string();
  auto one = [&](const Value& a) {
    const std::string& t = needString(a, prefix ? "startswith argument" : "endswith argument");
    // A reversed range fails even for an empty affix: "abc".startswith("", 2, 1) is false.
    if (b.start > b.end) return false;
    // Must come before the suffix comparison, whose unsigned subtraction would wrap for an affix
    // longer than the window.
    if (t.size() > window.size()) return false;
    return prefix ? window.compare(0, t.size(), t) == 0
                  : window.compare(window.size() - t.size(), t.size(), t) == 0;
  };
  if (arg.isList()) {
    for (const Value& a : arg.asList())
      if (one(a)) return true;
    return false;
  }
  return one(arg);
}

// find/rfind/index/rindex/count over s[start:end]; positions in code points of s.
int64_t findIn(const std::string& s, const std::string& sub, const CallArgs& args, bool fromRight) {
  Bounds b = sliceBounds(s, args, 1);
  // A slice out of range and a missing substring both give -1; stringMethod turns that into an
  // error for index and rindex.
  if (!b.valid || b.start > b.end) return -1;
  std::string window = joinRange(b);
  size_t at = fromRight ? window.rfind(sub) : window.find(sub);
  if (at == std::string::npos) return -1;
  // The search yields a byte offset within the window. For "l" in "héllo" from start 1, the offset
  // in "éllo" is 2 bytes but 1 code point, so the result is 1 + 1 = 2.
  return b.start + static_cast<int64_t>(codePointCount(std::string_view(window).substr(0, at)));
}

// where is negative to put the fill on the right, positive to put it on the left and 0 to centre.
// Width is in code points, and a string already that wide comes back unchanged.
std::string padded(const std::string& s, int64_t width, const std::string& fill, int where) {
  int64_t len = static_cast<int64_t>(codePointCount(s));
  if (width <= len) return s;
  int64_t total = width - len;
  // When centring leaves an odd fill, the spare one goes left only if width is odd too: "ab" in 5
  // gets 2 left and 1 right, while "abc" in 6 gets 1 left and 2 right.
  int64_t left = where < 0 ? 0 : where > 0 ? total : total / 2 + (total & width & 1);
  std::string out;
  for (int64_t k = 0; k < left; ++k) out += fill;
  out += s;
  for (int64_t k = left; k < total; ++k) out += fill;
  return out;
}

std::string fillChar(const CallArgs& args) {
  const Value* f = args.get(1, "fillchar");
  if (!f) return " ";
  const std::string& t = needString(*f, "fillchar");
  // Counted in code points, so a fill character of several bytes is accepted.
  if (codePointCount(t) != 1)
    throw TemplateError::render("The fill character must be exactly one character long");
  return t;
}

// Unlike charTest, decodes each code point before testing it, so digits and spaces beyond ASCII
// can match. An empty string fails.
bool allCodePoints(const std::string& s, bool (*pred)(char32_t)) {
  if (s.empty()) return false;
  for (std::string_view cp : codePoints(s))
    if (!pred(unicode::decodeUtf8At(cp, 0).value)) return false;
  return true;
}

// Works through the names one by one and returns a new value; s itself is not changed.
Value stringMethod(Interpreter& in, const std::string& s, const std::string& name, CallArgs& args) {
  if (name == "strip") return Value(strip(s, args.get(0, "chars"), true, true));
  if (name == "lstrip") return Value(strip(s, args.get(0, "chars"), true, false));
  if (name == "rstrip") return Value(strip(s, args.get(0, "chars"), false, true));
  if (name == "split" || name == "rsplit") {
    int64_t maxsplit = needInt(args.getOr(1, "maxsplit", Value(int64_t{-1})), "maxsplit");
    return Value::list(splitString(in, s, args.get(0, "sep"), maxsplit, name == "rsplit"));
  }
  if (name == "startswith" || name == "endswith") {
    const Value* a = args.get(0, "prefix");
    if (!a) throw TemplateError::render(name + " takes one argument");
    return Value(affixTest(s, *a, name == "startswith", args));
  }
  if (name == "replace") {
    const Value* from = args.get(0, "old");
    const Value* to = args.get(1, "new");
    if (!from || !to) throw TemplateError::render("replace takes two arguments");
    int64_t count = needInt(args.getOr(2, "count", Value(int64_t{-1})), "count");
    return Value(replaceAll(s, needString(*from, "old"), needString(*to, "new"), count,
                            in.maxOutputBytes()));
  }
  if (name == "upper") return Value(upper(s));
  if (name == "lower") return Value(lower(s));
  if (name == "title") return Value(pyTitle(s));
  if (name == "capitalize") return Value(capitalize(s));
  if (name == "find" || name == "rfind" || name == "index" || name == "rindex") {
    const Value* a = args.get(0, "sub");
    if (!a) throw TemplateError::render(name + " takes an argument");
    // Of the four names, only rfind and rindex begin with "r", and they search from the right.
    int64_t at = findIn(s, needString(*a, "substring"), args, name[0] == 'r');
    if (at < 0 && (name == "index" || name == "rindex"))
      throw TemplateError::render("substring not found");
    return Value(at);
  }
  if (name == "count") {
    const Value* a = args.get(0, "sub");
    if (!a) throw TemplateError::render("count takes an argument");
    const std::string& sub = needString(*a, "substring");
    Bounds b = sliceBounds(s, args, 1);
    if (!b.valid || b.start > b.end) return Value(int64_t{0});
    std::string window = joinRange(b);
    // An empty substring matches before each code point and at the end, so "abc" gives 4. It must
    // be handled here, since the loop below would not advance on it.
    if (sub.empty()) return Value(static_cast<int64_t>(codePointCount(window) + 1));
    int64_t n = 0;
    // Resumes after the whole match, so matches do not overlap: "aaaa" holds "aa" twice.
    for (size_t at = window.find(sub); at != std::string::npos;
         at = window.find(sub, at + sub.size()))
      ++n;
    return Value(n);
  }
  if (name == "ljust" || name == "rjust" || name == "center") {
    int64_t width = needInt(args.getOr(0, "width", Value(int64_t{0})), "width");
    in.checkSize(static_cast<uint64_t>(std::max<int64_t>(0, width)) * 4);
    return Value(padded(s, width, fillChar(args), name == "ljust" ? -1 : name == "rjust" ? 1 : 0));
  }
  if (name == "zfill") {
    int64_t width = needInt(args.getOr(0, "width", Value(int64_t{0})), "width");
    // The clamp comes before the cast, as a negative width would turn into a huge unsigned size.
    in.checkSize(static_cast<uint64_t>(std::max<int64_t>(0, width)));
    std::string sign = !s.empty() && (s[0] == '+' || s[0] == '-') ? s.substr(0, 1) : std::string();
    std::string rest = s.substr(sign.size());
    int64_t len = static_cast<int64_t>(codePointCount(s));
    if (width <= len) return Value(s);
    // Zeros go between the sign and the digits, and the sign counts towards the width: "-42" in 5
    // becomes "-0042".
    return Value(sign + std::string(static_cast<size_t>(width - len), '0') + rest);
  }
  if (name == "partition" || name == "rpartition") {
    const Value* a = args.get(0, "sep");
    if (!a) throw TemplateError::render(name + " takes exactly one argument");
    const std::string& sep = needString(*a, "separator");
    if (sep.empty()) throw TemplateError::render("empty separator");
    // Splits at the first or the last separator: "a=b=c" at "=" gives a and b=c for partition, a=b
    // and c for rpartition.
    size_t at = name == "partition" ? s.find(sep) : s.rfind(sep);
    if (at == std::string::npos)
      return name == "partition" ? Value::list({Value(s), Value(""), Value("")}, true)
                                 : Value::list({Value(""), Value(""), Value(s)}, true);
    return Value::list({Value(s.substr(0, at)), Value(sep), Value(s.substr(at + sep.size()))},
                       true);
  }
  if (name == "casefold") return Value(lower(s));
  if (name == "swapcase") {
    std::string out;
    for (std::string_view cp : codePoints(s)) {
      std::string c(cp);
      std::string u = upper(c);
      // A code point that upper() changes takes that form; the others go through lower(), which
      // leaves digits and signs as they are.
      out += u != c ? u : lower(c);
    }
    return Value(std::move(out));
  }
  if (name == "isdecimal") return Value(allCodePoints(s, unicode::isDecimalDigit));
  if (name == "isnumeric") return Value(allCodePoints(s, unicode::isNumber));
  if (name == "isascii") {
    // In UTF-8 every byte of a non-ASCII character is 0x80 or above. Unlike the other tests, this
    // one accepts an empty string.
    for (unsigned char c : s)
      if (c >= 0x80) return Value(false);
    return Value(true);
  }
  // The lower() comparison demands at least one capital, so "123" does not count as a title.
  if (name == "istitle") return Value(!s.empty() && pyTitle(s) == s && lower(s) != s);
  if (name == "format") return Value(strFormat(s, args));
  if (name == "join") {
    const Value* a = args.get(0, "iterable");
    if (!a) throw TemplateError::render("join takes an argument");
    std::string out;
    bool first = true;
    for (const Value& item : in.iterate(*a)) {
      if (!first) out += s;
      first = false;
      out += needString(item, "sequence item");
      // Checked after each item, so an oversized result stops the loop early instead of being
      // built in full.
      in.checkSize(out.size());
    }
    return Value(std::move(out));
  }
  if (name == "splitlines") {
    ValueList lines;
    size_t pos = 0;
    // A line break at the very end adds no empty line: "a\r\nb\n" gives a and b, and an empty
    // string gives an empty list.
    while (pos < s.size()) {
      size_t nl = s.find_first_of("\r\n", pos);
      in.countIterations();
      if (nl == std::string::npos) {
        lines.emplace_back(s.substr(pos));
        break;
      }
      lines.emplace_back(s.substr(pos, nl - pos));
      // "\r\n" is one break, so both characters are skipped together.
      pos = nl + ((s[nl] == '\r' && nl + 1 < s.size() && s[nl + 1] == '\n') ? 2 : 1);
    }
    return Value::list(std::move(lines));
  }
  if (name == "isdigit") return Value(charTest(s, [](int c) { return std::isdigit(c); }));
  if (name == "isalpha") return Value(charTest(s, [](int c) { return std::isalpha(c); }));
  if (name == "isalnum") return Value(charTest(s, [](int c) { return std::isalnum(c); }));
  if (name == "isspace") return Value(allCodePoints(s, isPythonSpace));
  // The second comparison demands a letter with case: "a1" passes and "12" does not. isupper
  // mirrors this.
  if (name == "islower") return Value(lower(s) == s && upper(s) != s);
  if (name == "isupper") return Value(upper(s) == s && lower(s) != s);
  if (name == "removeprefix" || name == "removesuffix") {
    const Value* a = args.get(0, "affix");
    if (!a) throw TemplateError::render(name + " takes an argument");
    const std::string& t = needString(*a, "affix");
    // Empty arguments make affixTest compare against the whole string. A match also proves that t
    // is no longer than s, so the size subtraction below cannot wrap.
    if (affixTest(s, *a, name == "removeprefix", CallArgs{}))
      return Value(name == "removeprefix" ? s.substr(t.size()) : s.substr(0, s.size() - t.size()));
    return Value(s);
  }
  throw TemplateError::render("'str' object has no attribute '" + name + "'");
}

Value dictMethod(Interpreter&, const Value& d, const std::string& name, CallArgs& args) {
  const auto& entries = d.asDict().entries;
  if (name == "items") {
    ValueList out;
    // Pairs go into a new list, so a later insertion into the dict does not change a list already
    // returned.
    for (const auto& [k, v] : entries) out.push_back(Value::list({k, v}, true));
    return Value::list(std::move(out));
  }
  if (name == "keys" || name == "values") {
    ValueList out;
    for (const auto& [k, v] : entries) out.push_back(name == "keys" ? k : v);
    return Value::list(std::move(out));
  }
  if (name == "get") {
    const Value* key = args.get(0, "key");
    if (!key) throw TemplateError::render("get expected at least 1 argument");
    // A key that is present wins even when its value is none; the default serves only for a
    // missing key.
    if (const Value* v = d.asDict().find(*key)) return *v;
    return args.getOr(1, "default", Value::none());
  }
  throw TemplateError::render("'dict' object has no attribute '" + name + "'");
}

// Serves tuples as well, but hasMethod lets those through only for index and count.
Value listMethod(Interpreter& in, const Value& l, const std::string& name, CallArgs& args) {
  // Refers to the list's own storage, although l is const, so the edits below are seen through
  // other values that share this list.
  ValueList& items = l.asList();
  // These three can put the list inside itself, as in l.append(l), and the interpreter must know
  // of it to break the cycle. pop only removes, so it is not noted.
  if (name == "append" || name == "extend" || name == "insert") in.noteMutation(l);
  // Reads positional arguments only; one passed by keyword counts as missing.
  auto needArg = [&](size_t i) -> const Value& {
    if (args.positional.size() <= i) throw TemplateError::render(name + " takes more arguments");
    return args.positional[i];
  };
  if (name == "append") {
    in.countIterations();
    items.push_back(needArg(0));
    return Value::none();
  }
  if (name == "extend") {
    // iterate() returns a separate list, which makes l.extend(l) work: inserting a vector's own
    // range into itself is undefined.
    ValueList more = in.iterate(needArg(0));
    // Growth counts towards the iteration limit, and is counted before the elements go in.
    in.countIterations(static_cast<int64_t>(more.size()));
    items.insert(items.end(), more.begin(), more.end());
    return Value::none();
  }
  if (name == "pop") {
    if (items.empty()) throw TemplateError::render("pop from empty list");
    int64_t n = static_cast<int64_t>(items.size());
    int64_t i = args.positional.empty() ? n - 1 : needInt(args.positional[0], "index");
    // With 3 items, -1 becomes 2, while -4 becomes -1 and is refused. insert clamps such an index
    // instead.
    if (i < 0) i += n;
    if (i < 0 || i >= n) throw TemplateError::render("pop index out of range");
    // Copied out first, because erase destroys the element.
    Value v = items[static_cast<size_t>(i)];
    items.erase(items.begin() + i);
    return v;
  }
  if (name == "insert") {
    int64_t n = static_cast<int64_t>(items.size());
    int64_t i = needInt(needArg(0), "index");
    // Out-of-range positions move to the nearest end: with 3 items, -1 inserts before the last
    // one, -9 at the front and 10 at the back.
    if (i < 0) i = std::max<int64_t>(0, i + n);
    i = std::min(i, n);
    in.countIterations();
    items.insert(items.begin() + i, needArg(1));
    return Value::none();
  }
  if (name == "index") {
    const Value& target = needArg(0);
    for (size_t i = 0; i < items.size(); ++i)
      if (valuesEqual(items[i], target)) return Value(static_cast<int64_t>(i));
    throw TemplateError::render(toRepr(target) + " is not in list");
  }
  if (name == "count") {
    const Value& target = needArg(0);
    int64_t n = 0;
    for (const Value& item : items) n += valuesEqual(item, target) ? 1 : 0;
    return Value(n);
  }
  throw TemplateError::render("'list' object has no attribute '" + name + "'");
}

}  // namespace

// When found comes back false the returned value means nothing, so callers must check found first.
// Bad arguments to an existing method throw instead.
Value callMethod(Interpreter& in, const Value& object, const std::string& name, CallArgs& args,
                 bool& found) {
  found = hasMethod(object, name);
  if (!found) return Value();
  if (object.isString()) return stringMethod(in, object.asString(), name, args);
  if (object.isDict()) return dictMethod(in, object, name, args);
  // hasMethod has passed only strings, dicts, lists and tuples, so what remains here is a list or
  // a tuple.
  return listMethod(in, object, name, args);
}

}  // namespace corlith::jinja

/*
 * Builds, compares, prints and releases the values a template works with. Containers and callables
 * sit behind shared pointers, so copying a Value shares its contents and the last owner to go
 * triggers the iterative release. Equality, ordering, repr and JSON output are recursive walks
 * that carry a depth and refuse to go past kMaxValueNesting, which is also what stops a container
 * that holds itself. toStr and reprAt hand kinds to each other: containers go to repr, plain
 * scalars come back to str. fromJSON brings parsed JSON into this model and toJSONText writes it
 * out again.
 */
#include "platform/jinja/jinja_value.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/jinja/jinja.h"
#include "platform/json/json.h"
#include "platform/unicode/unicode.h"

namespace corlith::jinja {

// Allocates a fresh ValueList that later copies of the Value share, so an append through one copy
// shows in the others. A tuple has the same storage and differs by the flag alone.
Value Value::list(ValueList items, bool tuple) {
  Value v;
  v.kind_ = Kind::list;
  v.tuple_ = tuple;
  v.list_ = std::make_shared<ValueList>(std::move(items));
  return v;
}

// Starts from a plain tuple, so printing, comparing and serializing treat it as one; the names
// ride along in fields_, which none of those walks read.
Value Value::namedTuple(ValueList items, std::vector<std::string> fields) {
  Value v = list(std::move(items), true);
  v.fields_ = std::make_shared<const std::vector<std::string>>(std::move(fields));
  return v;
}

Value Value::dict(ValueDict d) {
  Value v;
  v.kind_ = Kind::dict;
  v.dict_ = std::make_shared<ValueDict>(std::move(d));
  return v;
}

// The attributes live in dict_, so asDict() serves objects and dicts alike. tuple_ is reused here
// to mean assignable, and typeName() and the repr read it that way.
Value Value::object(ValueDict attributes, bool assignable) {
  Value v;
  v.kind_ = Kind::object;
  v.tuple_ = assignable;
  v.dict_ = std::make_shared<ValueDict>(std::move(attributes));
  return v;
}

Value Value::callable(std::string name, NativeFunction fn) {
  Value v;
  v.kind_ = Kind::callable;
  v.fn_ = std::make_shared<Callable>(Callable{std::move(name), std::move(fn)});
  return v;
}

// Only the last owner of a non-empty container has children to release; with other owners left,
// dropping the shared pointer is enough. A moved-from Value has null pointers and does nothing
// here.
Value::~Value() {
  if ((list_ && list_.use_count() == 1 && !list_->empty()) ||
      (dict_ && dict_.use_count() == 1 && !dict_->entries.empty()))
    releaseChildren();
}

// Flattens destruction into a loop: children are moved onto a per-thread stack before their
// container dies, so each Value is destroyed with its container already empty. For [[[1]]] the
// outer list gives up [[1]], which is popped and gives up [1], and so on, without destructors
// nesting.
void Value::releaseChildren() {
  thread_local std::vector<Value> pending;
  thread_local bool draining = false;
  auto takeChildren = [](Value& v) {
    // A container that someone else still holds must keep its children, so it is taken apart only
    // when this is its sole owner.
    if (v.list_ && v.list_.use_count() == 1) {
      for (Value& child : *v.list_) pending.push_back(std::move(child));
      v.list_->clear();
    }
    if (v.dict_ && v.dict_.use_count() == 1) {
      for (auto& [k, child] : v.dict_->entries) {
        pending.push_back(std::move(k));
        pending.push_back(std::move(child));
      }
      v.dict_->entries.clear();
    }
  };
  takeChildren(*this);
  // A destructor can get here while the loop below is running, for example when a callable that
  // captured Values is destroyed. Its children are already on the stack by now, so the outer loop
  // finishes them and no second loop is nested.
  if (draining) return;
  draining = true;
  while (!pending.empty()) {
    // Moved out before pop_back, since takeChildren may grow the vector and invalidate a reference
    // into it.
    Value v = std::move(pending.back());
    pending.pop_back();
    takeChildren(v);
  }
  draining = false;
}

// Python truth: zero, empty strings and empty containers are false. NaN is true because it differs
// from 0.0, and objects and callables are true even without attributes.
bool Value::truthy() const {
  switch (kind_) {
    case Kind::undefined:
    case Kind::none:
      return false;
    case Kind::boolean:
      return u_.b;
    case Kind::integer:
      return u_.i != 0;
    case Kind::floating:
      return u_.d != 0.0;
    case Kind::string:
      return !s_->empty();
    case Kind::list:
      return !list_->empty();
    case Kind::dict:
      return !dict_->entries.empty();
    case Kind::object:
    case Kind::callable:
      return true;
  }
  return false;
}

const char* Value::typeName() const {
  switch (kind_) {
    case Kind::undefined:
      return "Undefined";
    case Kind::none:
      return "NoneType";
    case Kind::boolean:
      return "bool";
    case Kind::integer:
      return "int";
    case Kind::floating:
      // An integer beyond 64 bits is stored as a floating Value with its digits attached, yet must
      // present itself as an int.
      return exactIntegerDigits() ? "int" : "float";
    case Kind::string:
      return "str";
    case Kind::list:
      return tuple_ ? "tuple" : "list";
    case Kind::dict:
      return "dict";
    case Kind::object:
      return tuple_ ? "Namespace" : "LoopContext";
    case Kind::callable:
      return "function";
  }
  return "object";
}

// Linear search by Python equality, so looking up True finds an entry keyed 1. The pointer refers
// into entries and goes stale once an entry is added or removed.
const Value* ValueDict::find(const Value& key) const {
  for (const auto& [k, v] : entries)
    if (valuesEqual(k, key)) return &v;
  return nullptr;
}

// Compares text directly without building a Value. The kind test must come first, as asString()
// dereferences a pointer that other kinds may not have.
const Value* ValueDict::find(std::string_view key) const {
  for (const auto& [k, v] : entries)
    if (k.isString() && k.asString() == key) return &v;
  return nullptr;
}

// On a match only the value is replaced; the entry keeps its place and its first key. Setting True
// in {1: 'a'} therefore leaves the key 1, as in Python.
void ValueDict::set(Value key, Value value) {
  for (auto& [k, v] : entries)
    if (valuesEqual(k, key)) {
      v = std::move(value);
      return;
    }
  entries.emplace_back(std::move(key), std::move(value));
}

namespace {
// The outermost value is depth 0, so a value 1000 levels below it still passes and the next one
// throws. Every recursive walk calls this before touching the value.
void checkNesting(int depth) {
  if (depth > kMaxValueNesting)
    throw TemplateError::limitExceeded("value nesting (" + std::to_string(kMaxValueNesting) + ")");
}
bool equalAt(const Value& a, const Value& b, int depth);
int compareAt(const Value& a, const Value& b, int depth);
std::string reprAt(const Value& v, int depth);
}  // namespace

bool valuesEqual(const Value& a, const Value& b) { return equalAt(a, b, 0); }
int compareValues(const Value& a, const Value& b) { return compareAt(a, b, 0); }
std::string toRepr(const Value& v) { return reprAt(v, 0); }

namespace {

// Two integers written in digits ("-"? then digits without leading zeros), by value.
int compareDigits(const std::string& x, const std::string& y) {
  // The sign decides first, then the length, which is valid because there are no leading zeros,
  // and then the text. The result is flipped for two negatives: "-20" against "-3" is longer,
  // giving 1, which becomes -1.
  const bool xn = x.starts_with('-'), yn = y.starts_with('-');
  if (xn != yn) return xn ? -1 : 1;
  int c = x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : x.compare(y);
  c = c < 0 ? -1 : (c > 0 ? 1 : 0);
  return xn ? -c : c;
}

bool equalAt(const Value& a, const Value& b, int depth) {
  checkNesting(depth);
  // Numbers are compared across kinds before the kind check, so True, 1 and 1.0 are equal. Two
  // exact integers compare by digits, because different ones can share the same nearest double;
  // against any other number the double is used.
  if (a.isNumber() && b.isNumber()) {
    if (a.exactIntegerDigits() && b.exactIntegerDigits())
      return *a.exactIntegerDigits() == *b.exactIntegerDigits();
    if (a.isFloat() || b.isFloat()) return a.asDouble() == b.asDouble();
    return a.asInt() == b.asInt();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::undefined:
    case Value::Kind::none:
      return true;
    case Value::Kind::string:
      return a.asString() == b.asString();
    case Value::Kind::list: {
      if (a.isTuple() != b.isTuple()) return false;
      const auto &x = a.asList(), &y = b.asList();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!equalAt(x[i], y[i], depth + 1)) return false;
      return true;
    }
    case Value::Kind::dict: {
      const auto &x = a.asDict().entries, &y = b.asDict().entries;
      if (x.size() != y.size()) return false;
      // Order does not matter: with equal sizes and unique keys, finding each key of x in y with
      // an equal value is sufficient.
      for (const auto& [k, v] : x) {
        const Value* other = b.asDict().find(k);
        if (!other || !equalAt(v, *other, depth + 1)) return false;
      }
      return true;
    }
    case Value::Kind::object:
      // Objects, and callables below, are equal by identity: copies of one Value share the same
      // allocation, while two namespaces with equal contents differ.
      return &a.asDict() == &b.asDict();
    case Value::Kind::callable:
      return &a.asCallable() == &b.asCallable();
    default:
      return false;
  }
}

int compareAt(const Value& a, const Value& b, int depth) {
  checkNesting(depth);
  if (a.isNumber() && b.isNumber()) {
    if (a.exactIntegerDigits() && b.exactIntegerDigits())
      return compareDigits(*a.exactIntegerDigits(), *b.exactIntegerDigits());
    if (a.isFloat() || b.isFloat()) {
      double x = a.asDouble(), y = b.asDouble();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    int64_t x = a.asInt(), y = b.asInt();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.isString() && b.isString()) {
    // Byte order of UTF-8 is also code point order, so this matches Python's string ordering
    // without decoding.
    int c = a.asString().compare(b.asString());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (a.isList() && b.isList()) {
    const auto &x = a.asList(), &y = b.asList();
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      // Equal items are skipped by equality rather than by ordering, so items that have no order,
      // such as two None, do not throw while they are equal. The first unequal pair decides; if
      // there is none, the shorter list is smaller, so [1] < [1, 2].
      if (equalAt(x[i], y[i], depth + 1)) continue;
      return compareAt(x[i], y[i], depth + 1);
    }
    return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
  }
  throw TemplateError::render(std::string("'<' not supported between instances of '") +
                              a.typeName() + "' and '" + b.typeName() + "'");
}

}  // namespace

std::string formatFloat(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest digits that read back as the same double.
  char buf[40];
  // Tries 1 to 17 significant digits and stops at the first that reads back exactly; 17 are enough
  // for any double. 0.1 stops at once with "1e-01".
  int precision = 1;
  for (; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision - 1, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  // buf is [-]D.DDDDe[+-]XX
  std::string s(buf);
  bool negative = s[0] == '-';
  if (negative) s.erase(0, 1);
  size_t e = s.find('e');
  int exponent = std::atoi(s.c_str() + e + 1);
  // The mantissa without its point: 12.5 is printed as "1.25e+01", giving digits "125" and
  // exponent 1.
  std::string digits;
  for (size_t i = 0; i < e; ++i)
    if (s[i] != '.') digits += s[i];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  // Python's repr uses positional notation for exponents -4 to 15. With exponent -4, digits "1"
  // become "0.0001"; 1500.0 has digits "15" and exponent 3, so two zeros and ".0" are added; "125"
  // with exponent 1 is cut into "12.5". Outside that range 1e16 gives "1e+16".
  if (exponent >= -5 + 1 && exponent < 16) {
    if (exponent < 0) {
      out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
      out = digits + std::string(exponent + 1 - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ex[16];
    std::snprintf(ex, sizeof ex, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += ex;
  }
  return negative ? "-" + out : out;
}

namespace {

std::string reprString(const std::string& s) {
  bool hasSingle = s.find('\'') != std::string::npos;
  bool hasDouble = s.find('"') != std::string::npos;
  // Double quotes are chosen only when they save escaping: it's is written "it's", but a text with
  // both kinds of quote uses single quotes and escapes the single ones inside.
  char quote = hasSingle && !hasDouble ? '"' : '\'';
  std::string out(1, quote);
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Non-ASCII: kept as is when printable, else escaped as Python's repr does.
      unicode::Utf8CodePoint d = unicode::decodeUtf8At(s, i);
      std::string_view cp = std::string_view(s).substr(i, d.length);
      char32_t v = d.value;
      if (unicode::isPrintable(v)) {
        out += cp;
      } else {
        char buf[16];
        if (v < 0x100)
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(v));
        else if (v < 0x10000)
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(v));
        else
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(v));
        out += buf;
      }
      // The loop's own ++i supplies the last byte of the step.
      i += cp.size() - 1;
      continue;
    }
    if (c == quote || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

// Python's json.dumps: malformed bytes (which a Python string cannot hold) pass through
// unless the output must be ASCII.
void appendJSONString(std::string& out, const std::string& s, bool asciiOnly) {
  // The qualified name is needed: an unqualified call would find this function itself and not the
  // shared one in the outer namespace.
  corlith::appendJSONString(out, s, {.asciiOnly = asciiOnly, .keepMalformedBytes = true});
}

void writeJSONValue(std::string& out, const Value& v, const ToJSONOptions& o, int level) {
  checkNesting(level);
  // hasItemSeparator decides, not emptiness, so an empty separator that was set is used as it is.
  // The default drops the space when indenting, since a line break follows each comma.
  const std::string& itemSep =
      o.hasItemSeparator ? o.itemSeparator : (o.indent >= 0 ? std::string(",") : std::string(", "));
  auto newline = [&](int lvl) {
    out += '\n';
    // Called only when indent is 0 or more, which keeps the cast from wrapping. Indent 0 still
    // breaks lines but adds no spaces; indent 4 at level 2 adds 8.
    out.append(static_cast<size_t>(o.indent * lvl), ' ');
  };
  switch (v.kind()) {
    case Value::Kind::none:
      out += "null";
      return;
    case Value::Kind::boolean:
      out += v.asBool() ? "true" : "false";
      return;
    case Value::Kind::integer:
      out += std::to_string(v.asInt());
      return;
    case Value::Kind::floating: {
      if (const std::string* digits = v.exactIntegerDigits()) {
        out += *digits;
        return;
      }
      double d = v.asDouble();
      // json.dumps spells these differently from repr, so they must be caught before formatFloat
      // turns them into "nan" and "inf".
      if (std::isnan(d))
        out += "NaN";
      else if (std::isinf(d))
        out += d < 0 ? "-Infinity" : "Infinity";
      else
        out += formatFloat(d);
      return;
    }
    case Value::Kind::string:
      appendJSONString(out, v.asString(), o.asciiOnly);
      return;
    case Value::Kind::list: {
      const auto& items = v.asList();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += itemSep;
        if (o.indent >= 0) newline(level + 1);
        writeJSONValue(out, items[i], o, level + 1);
      }
      if (o.indent >= 0) newline(level);
      out += ']';
      return;
    }
    case Value::Kind::dict: {
      // Pointers are collected so that sorting changes the output order alone; the dict is shared
      // with other holders and must keep its insertion order.
      std::vector<const std::pair<Value, Value>*> entries;
      for (const auto& e : v.asDict().entries) entries.push_back(&e);
      if (entries.empty()) {
        out += "{}";
        return;
      }
      // Keys that do not order, such as a string next to a number, make compareValues throw a
      // render error, so a dict that serializes unsorted can fail here.
      if (o.sortKeys)
        std::stable_sort(entries.begin(), entries.end(),
                         [](auto* a, auto* b) { return compareValues(a->first, b->first) < 0; });
      out += '{';
      bool first = true;
      for (const auto* e : entries) {
        if (!first) out += itemSep;
        first = false;
        if (o.indent >= 0) newline(level + 1);
        const Value& k = e->first;
        // JSON keys must be strings, so None, booleans and numbers are written in quotes: 1
        // becomes "1" and True becomes "true". Other kinds, tuples included, are refused.
        if (k.isString())
          appendJSONString(out, k.asString(), o.asciiOnly);
        else if (k.isNone())
          out += "\"null\"";
        else if (k.isBool())
          out += k.asBool() ? "\"true\"" : "\"false\"";
        else if (k.isInt() || k.isFloat())
          appendJSONString(out, toStr(k), false);
        else
          throw TemplateError::render(
              std::string("keys must be str, int, float, bool or None, not ") + k.typeName());
        out += o.keySeparator;
        writeJSONValue(out, e->second, o, level + 1);
      }
      if (o.indent >= 0) newline(level);
      out += '}';
      return;
    }
    // Undefined values, objects and callables end here with an error rather than being written as
    // null.
    default:
      throw TemplateError::render(std::string("Object of type ") + v.typeName() +
                                  " is not JSON serializable");
  }
}

}  // namespace

// The text is built in a local string, so an error thrown midway leaves the caller with no partial
// output.
std::string toJSONText(const Value& v, const ToJSONOptions& options) {
  std::string out;
  writeJSONValue(out, v, options, 0);
  return out;
}

namespace {

std::string reprAt(const Value& v, int depth) {
  checkNesting(depth);
  switch (v.kind()) {
    case Value::Kind::undefined:
      return "Undefined";
    case Value::Kind::string:
      return reprString(v.asString());
    case Value::Kind::list: {
      const auto& items = v.asList();
      std::string out = v.isTuple() ? "(" : "[";
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += reprAt(items[i], depth + 1);
      }
      // A one-item tuple needs the trailing comma, (1,), to differ from a parenthesized value.
      if (v.isTuple() && items.size() == 1) out += ",";
      out += v.isTuple() ? ")" : "]";
      return out;
    }
    case Value::Kind::dict: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, val] : v.asDict().entries) {
        if (!first) out += ", ";
        first = false;
        out += reprAt(k, depth + 1) + ": " + reprAt(val, depth + 1);
      }
      return out + "}";
    }
    case Value::Kind::object: {
      std::string out = v.isAssignableObject() ? "<Namespace {" : "<LoopContext {";
      bool first = true;
      for (const auto& [k, val] : v.asDict().entries) {
        if (!first) out += ", ";
        first = false;
        out += reprAt(k, depth + 1) + ": " + reprAt(val, depth + 1);
      }
      return out + "}>";
    }
    default:
      // Safe from endless recursion, because the kinds that toStr sends back to repr are all
      // handled above.
      return toStr(v);
  }
}

}  // namespace

// Undefined prints as nothing, unlike its repr. A string is returned bare here but quoted inside a
// container: 'a' gives a, while ['a'] gives ['a'].
std::string toStr(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::undefined:
      return "";
    case Value::Kind::none:
      return "None";
    case Value::Kind::boolean:
      return v.asBool() ? "True" : "False";
    case Value::Kind::integer:
      return std::to_string(v.asInt());
    case Value::Kind::floating:
      if (const std::string* digits = v.exactIntegerDigits()) return *digits;
      return formatFloat(v.asDouble());
    case Value::Kind::string:
      return v.asString();
    case Value::Kind::list:
    case Value::Kind::dict:
      return toRepr(v);
    case Value::Kind::object:
      return toRepr(v);
    case Value::Kind::callable:
      return "<function " + v.asCallable().name + ">";
  }
  return "";
}

Value fromJSON(const JSONValue& json) {
  switch (json.kind()) {
    case JSONValue::Kind::null:
      return Value::none();
    case JSONValue::Kind::boolean:
      return Value(json.asBool());
    case JSONValue::Kind::integer:
      return Value(json.asInt());
    case JSONValue::Kind::number:
      // Integers too large for 64 bits arrive as numbers with their digits, which must be carried
      // along or they would print as rounded floats.
      if (const std::string* digits = json.exactIntegerDigits())
        return Value::exactInteger(json.asDouble(), *digits);
      return Value(json.asDouble());
    case JSONValue::Kind::string:
      return Value(json.asString());
    case JSONValue::Kind::array: {
      ValueList items;
      items.reserve(json.size());
      for (const auto& item : json.asArray()) items.push_back(fromJSON(item));
      return Value::list(std::move(items));
    }
    case JSONValue::Kind::object: {
      ValueDict d;
      d.entries.reserve(json.size());
      // Entries are appended directly, avoiding the linear search set() makes for each key; key
      // uniqueness therefore rests on the JSON object.
      for (const auto& [k, val] : json.asObject()) d.entries.emplace_back(Value(k), fromJSON(val));
      return Value::dict(std::move(d));
    }
  }
  return Value::none();
}

// Returns views into s, so the underlying text must outlive the result and stay unchanged. The
// byte count reserved is an upper bound, reached when the text is all ASCII.
std::vector<std::string_view> codePoints(std::string_view s) {
  std::vector<std::string_view> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = unicode::decodeUtf8At(s, i).length;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace corlith::jinja

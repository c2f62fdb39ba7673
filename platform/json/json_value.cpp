/*
 * Implements the JSON value and its insertion-ordered object: lookup, copying, comparison, hashing
 * and conversion. An object keeps its entries in a vector and, once large, a hash index whose keys
 * are views into that vector, so code that relocates the strings must rebuild the index. Arrays
 * and objects sit behind shared pointers, and the mutable accessors clone them when another holder
 * exists. Equality and hashing belong together: values that compare equal must hash alike, so a
 * change to one needs a matching change to the other.
 */
#include "platform/json/json_value.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <unordered_map>

#include "platform/unicode/unicode.h"

namespace corlith {

namespace {
// The index is built when the 17th entry is added; smaller objects are scanned.
constexpr size_t kIndexThreshold = 16;
}

// The keys are views of the strings in entries_. Moving a string can invalidate its view, as short
// text may be stored inside the string object itself.
struct JSONObject::Index {
  std::unordered_map<std::string_view, size_t> positions;
};

// Goes through set, so a repeated key keeps its first position and takes its last value.
JSONObject::JSONObject(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) set(e.first, e.second);
}

JSONObject::JSONObject(const JSONObject& other) : entries_(other.entries_) {
  // The other index points into the other object's strings, so the copy needs its own.
  if (other.index_) rebuildIndex();
}

JSONObject& JSONObject::operator=(const JSONObject& other) {
  // Without this test, self-assignment would drop the index: other.index_ would be the pointer
  // just reset.
  if (this != &other) {
    entries_ = other.entries_;
    index_.reset();
    if (other.index_) rebuildIndex();
  }
  return *this;
}

// Defined here because unique_ptr needs the complete Index to destroy it. A move hands over the
// vector's buffer, so the strings stay in place and the moved index remains valid.
JSONObject::JSONObject() = default;
JSONObject::~JSONObject() = default;
JSONObject::JSONObject(JSONObject&&) noexcept = default;
JSONObject& JSONObject::operator=(JSONObject&&) noexcept = default;

void JSONObject::rebuildIndex() {
  index_ = std::make_unique<Index>();
  index_->positions.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) index_->positions[entries_[i].first] = i;
}

// An existing index decides alone, so it must list every entry. Keys match byte for byte, unlike
// in operator==. The pointer holds until entries are added or erased.
const JSONValue* JSONObject::find(std::string_view key) const {
  if (index_) {
    auto it = index_->positions.find(key);
    return it == index_->positions.end() ? nullptr : &entries_[it->second].second;
  }
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

JSONValue* JSONObject::find(std::string_view key) {
  return const_cast<JSONValue*>(static_cast<const JSONObject*>(this)->find(key));
}

void JSONObject::set(std::string key, JSONValue value) {
  if (JSONValue* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  // Growing the vector moves the strings the index points into; rebuild when that happens.
  bool reallocates = entries_.size() == entries_.capacity();
  // This can change the capacity, so the test above has to come first.
  entries_.emplace_back(std::move(key), std::move(value));
  if (entries_.size() > kIndexThreshold) {
    if (!index_ || reallocates)
      rebuildIndex();
    else
      index_->positions[entries_.back().first] = entries_.size() - 1;
  }
}

// Later entries shift down by one, which changes their positions and moves their strings, so the
// index is rebuilt whole instead of losing one key.
bool JSONObject::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      if (index_) rebuildIndex();
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------

namespace {
[[noreturn]] void wrongKind(const char* wanted, JSONValue::Kind got) {
  throw std::logic_error(std::string("JSON value is ") + JSONValue::kindName(got) + ", not " +
                         wanted);
}
}  // namespace

const char* JSONValue::kindName(Kind k) {
  switch (k) {
    case Kind::boolean:
      return "bool";
    case Kind::integer:
      return "int";
    case Kind::number:
      return "double";
    case Kind::string:
      return "string";
    case Kind::array:
      return "array";
    case Kind::object:
      return "object";
    case Kind::null:
      return "null";
  }
  return "?";
}

bool JSONValue::asBool() const {
  if (!isBool()) wrongKind("bool", kind());
  return std::get<bool>(v_);
}

int64_t JSONValue::asInt() const {
  if (!isInt()) wrongKind("int", kind());
  return std::get<int64_t>(v_);
}

// An int beyond 2^53 may be rounded: 9007199254740993 gives 9007199254740992.
double JSONValue::asDouble() const {
  if (isInt()) return static_cast<double>(std::get<int64_t>(v_));
  if (!isDouble()) wrongKind("double", kind());
  return std::get<Number>(v_).value;
}

JSONValue JSONValue::exactInteger(std::string digits) {
  JSONValue v;
  double value = std::strtod(digits.c_str(), nullptr);
  v.v_ = Number{value, std::make_shared<const std::string>(std::move(digits))};
  return v;
}

const std::string* JSONValue::exactIntegerDigits() const {
  const Number* n = std::get_if<Number>(&v_);
  return n ? n->exactDigits.get() : nullptr;
}

const std::string& JSONValue::asString() const {
  if (!isString()) wrongKind("string", kind());
  return std::get<std::string>(v_);
}

const JSONArray& JSONValue::asArray() const {
  if (!isArray()) wrongKind("array", kind());
  return *std::get<std::shared_ptr<JSONArray>>(v_);
}

const JSONObject& JSONValue::asObject() const {
  if (!isObject()) wrongKind("object", kind());
  return *std::get<std::shared_ptr<JSONObject>>(v_);
}

// The clone is shallow: nested arrays and objects stay shared until they are changed in turn. A
// reference taken earlier from asArray() does not follow to the clone.
JSONArray& JSONValue::mutableArray() {
  if (!isArray()) wrongKind("array", kind());
  auto& p = std::get<std::shared_ptr<JSONArray>>(v_);
  if (p.use_count() > 1) p = std::make_shared<JSONArray>(*p);
  return *p;
}

JSONObject& JSONValue::mutableObject() {
  if (!isObject()) wrongKind("object", kind());
  auto& p = std::get<std::shared_ptr<JSONObject>>(v_);
  if (p.use_count() > 1) p = std::make_shared<JSONObject>(*p);
  return *p;
}

const JSONValue* JSONValue::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  return asObject().find(key);
}

// The static null lets lookups chain: asking for a, then b, gives null when a is absent.
const JSONValue& JSONValue::operator[](std::string_view key) const {
  static const JSONValue kNull;
  const JSONValue* v = find(key);
  return v ? *v : kNull;
}

const JSONValue& JSONValue::operator[](size_t i) const { return asArray().at(i); }

size_t JSONValue::size() const {
  if (isArray()) return asArray().size();
  if (isObject()) return asObject().size();
  return 0;
}

bool JSONValue::isWholeNumber() const {
  if (isInt()) return true;
  if (!isDouble()) return false;
  double d = std::get<Number>(v_).value;
  // Infinity equals its own floor, hence the isfinite test.
  return std::isfinite(d) && std::floor(d) == d;
}

bool JSONValue::operator==(const JSONValue& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return std::get<bool>(v_) == std::get<bool>(other.v_);
    case Kind::integer:
      return std::get<int64_t>(v_) == std::get<int64_t>(other.v_);
    case Kind::number: {
      const Number& a = std::get<Number>(v_);
      const Number& b = std::get<Number>(other.v_);
      // Different digits can round to the same double, as 18446744073709551615 and
      // 18446744073709551616 do, so digits decide when both sides have them.
      if (a.exactDigits && b.exactDigits) return *a.exactDigits == *b.exactDigits;
      return a.value == b.value;
    }
    case Kind::string:
      return unicode::canonicallyEqual(asString(), other.asString());
    case Kind::array: {
      const auto& a = asArray();
      const auto& b = other.asArray();
      if (&a == &b) return true;
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
      return true;
    }
    case Kind::object: {
      const auto& a = asObject();
      const auto& b = other.asObject();
      if (&a == &b) return true;
      if (a.size() != b.size()) return false;
      for (const auto& [k, v] : a) {
        // The byte-exact lookup comes first because the normalized search below scans all of b.
        const JSONValue* w = b.find(k);
        if (!w) {
          // Keys are canonical-equivalence equal too: fall back to a normalized search.
          std::string nk = unicode::nfc(k);
          for (const auto& [k2, v2] : b)
            if (unicode::nfc(k2) == nk) w = &v2;
        }
        if (!w || *w != v) return false;
      }
      return true;
    }
  }
  return false;
}

JSONValue JSONValue::fromLoose(const JSONValue& loose) {
  switch (loose.kind()) {
    case Kind::number: {
      if (loose.exactIntegerDigits()) return loose;  // beyond 64 bits by its digits
      // The upper bound is strict because 2^63 does not fit in int64_t and casting it would be
      // undefined. So 2.0 becomes 2, while 2.5 and 9223372036854775808.0 stay doubles.
      double d = std::get<Number>(loose.v_).value;
      // [-2^63, 2^63): both bounds are exact doubles.
      if (std::isfinite(d) && std::floor(d) == d && d >= -9223372036854775808.0 &&
          d < 9223372036854775808.0)
        return JSONValue(static_cast<int64_t>(d));
      return loose;
    }
    case Kind::array: {
      JSONArray out;
      out.reserve(loose.size());
      for (const auto& e : loose.asArray()) out.push_back(fromLoose(e));
      return out;
    }
    case Kind::object: {
      JSONObject out;
      for (const auto& [k, v] : loose.asObject()) out.set(k, fromLoose(v));
      return out;
    }
    default:
      return loose;
  }
}

// An array is described by its first element alone: [1, "a"] gives items of type integer.
JSONValue JSONValue::asSchema() const {
  // Indexed by Kind, so the order must follow the enum, which must itself follow the variant's
  // alternatives because kind() casts their index.
  static const char* const kTypes[] = {"boolean", "integer", "number", "string",
                                       "array",   "object",  "null"};
  JSONObject schema{{"type", kTypes[static_cast<int>(kind())]}};
  if (isArray() && !asArray().empty()) schema.set("items", asArray().front().asSchema());
  if (isObject()) {
    JSONObject properties;
    for (const auto& [k, v] : asObject()) properties.set(k, v.asSchema());
    schema.set("properties", std::move(properties));
  }
  return schema;
}

size_t JSONValue::hash() const {
  auto mix = [](size_t h, size_t v) {
    return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  };
  size_t h = std::hash<int>()(static_cast<int>(kind()));
  switch (kind()) {
    case Kind::null:
      return h;
    case Kind::boolean:
      return mix(h, std::get<bool>(v_));
    case Kind::integer:
      return mix(h, std::hash<int64_t>()(std::get<int64_t>(v_)));
    case Kind::number: {
      // Hashes the double and not the digits: a value with digits can equal one without, and both
      // must then hash alike.
      double d = std::get<Number>(v_).value;
      if (d == 0) d = 0;  // -0.0 hashes like 0.0
      return mix(h, std::hash<double>()(d));
    }
    case Kind::string:
      // Normalized because operator== treats canonically equivalent strings as equal.
      return mix(h, std::hash<std::string>()(unicode::nfc(asString())));
    case Kind::array:
      // Each result feeds the next, so element order counts, as in array equality.
      for (const auto& e : asArray()) h = mix(h, e.hash());
      return h;
    case Kind::object: {
      // Order-independent: sum of member hashes.
      size_t sum = 0;
      for (const auto& [k, v] : asObject())
        sum += mix(std::hash<std::string>()(unicode::nfc(k)), v.hash());
      return mix(h, sum);
    }
  }
  return h;
}

}  // namespace corlith

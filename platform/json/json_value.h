// The runtime's one JSON value: what the JSON reader produces, what templates, tool
// definitions and tool-call arguments are made of.
//
// Kinds are kept as read: int (a number written as an integer that fits in 64 bits) and
// double are distinct, and a boolean is never a number. An integer beyond 64 bits is a double
// that keeps its digits, so it is written back exactly (18446744073709551615, not 1.8e19).
// Objects keep their keys in insertion order (chat templates and the bridge's lines see them
// in the order written), but compare as maps. Values are immutable once shared: arrays and objects
// share storage and copy on the first mutation, so copies are cheap and safe to hand across
// threads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corlith {

class JSONValue;

// Insertion-ordered string-keyed map with unique keys. Large objects (tokenizer vocabularies)
// get a hash index so lookups stay O(1).
class JSONObject {
 public:
  using Entry = std::pair<std::string, JSONValue>;

  JSONObject();
  JSONObject(std::initializer_list<Entry> entries);
  JSONObject(const JSONObject& other);
  JSONObject(JSONObject&&) noexcept;
  JSONObject& operator=(const JSONObject& other);
  JSONObject& operator=(JSONObject&&) noexcept;
  ~JSONObject();

  // Defined below JSONValue: the entries' type must be complete first (clang insists).
  size_t size() const;
  bool empty() const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const JSONValue* find(std::string_view key) const;
  JSONValue* find(std::string_view key);
  // Inserts or replaces; a replaced key keeps its position.
  void set(std::string key, JSONValue value);
  bool erase(std::string_view key);

  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  struct Index;
  void rebuildIndex();
  std::vector<Entry> entries_;
  std::unique_ptr<Index> index_;
};

using JSONArray = std::vector<JSONValue>;

class JSONValue {
 public:
  // In the order the tool-calling layer matches on them.
  enum class Kind { boolean, integer, number, string, array, object, null };

  JSONValue() = default;  // null
  JSONValue(std::nullptr_t) {}
  JSONValue(bool b) : v_(b) {}
  JSONValue(int i) : v_(static_cast<int64_t>(i)) {}
  JSONValue(long i) : v_(static_cast<int64_t>(i)) {}
  JSONValue(long long i) : v_(static_cast<int64_t>(i)) {}
  JSONValue(unsigned i) : v_(static_cast<int64_t>(i)) {}
  JSONValue(double d) : v_(Number{d, nullptr}) {}
  // An integer written with more digits than 64 bits hold: the nearest double, and its digits
  // ("-"? then digits without leading zeros).
  static JSONValue exactInteger(std::string digits);
  JSONValue(const char* s) : v_(std::string(s)) {}
  JSONValue(std::string s) : v_(std::move(s)) {}
  JSONValue(std::string_view s) : v_(std::string(s)) {}
  JSONValue(JSONArray a) : v_(std::make_shared<JSONArray>(std::move(a))) {}
  JSONValue(JSONObject o) : v_(std::make_shared<JSONObject>(std::move(o))) {}

  static JSONValue array(std::initializer_list<JSONValue> items = {}) { return JSONArray(items); }
  static JSONValue object(std::initializer_list<JSONObject::Entry> entries = {}) {
    return JSONObject(entries);
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::null; }
  bool isBool() const { return kind() == Kind::boolean; }
  bool isInt() const { return kind() == Kind::integer; }
  bool isDouble() const { return kind() == Kind::number; }
  bool isNumber() const { return isInt() || isDouble(); }
  bool isString() const { return kind() == Kind::string; }
  bool isArray() const { return kind() == Kind::array; }
  bool isObject() const { return kind() == Kind::object; }

  // Accessors throw std::logic_error on the wrong kind; callers check the kind first.
  bool asBool() const;
  int64_t asInt() const;
  double asDouble() const;  // int or double
  const std::string& asString() const;
  const JSONArray& asArray() const;
  const JSONObject& asObject() const;
  // Mutable access detaches shared storage first.
  JSONArray& mutableArray();
  JSONObject& mutableObject();

  // Object member or nullptr (also for non-objects).
  const JSONValue* find(std::string_view key) const;
  // Object member, or a null value when absent or not an object.
  const JSONValue& operator[](std::string_view key) const;
  // Array element; throws std::out_of_range.
  const JSONValue& operator[](size_t i) const;
  size_t size() const;  // elements, members, or 0

  // A number whose value is whole (4096 and 4096.0; not 4096.5).
  bool isWholeNumber() const;
  // The digits of an integer beyond 64 bits (exactInteger); null for every other value.
  const std::string* exactIntegerDigits() const;

  // Same kind and equal payload; int(1) != double(1.0); 0.0 == -0.0; two exact integers
  // compare by their digits; objects compare as maps; strings compare as Unicode canonical
  // equivalents.
  bool operator==(const JSONValue& other) const;
  bool operator!=(const JSONValue& other) const { return !(*this == other); }
  size_t hash() const;

  static const char* kindName(Kind k);

  // The crossing from a loosely typed value (what the reader, tool specifications and templates
  // hold) to a tool-call value: a double whose value is a whole number in the signed 64-bit
  // range becomes int (2.0 -> 2, -0.0 -> 0, 1e2 -> 100), recursively through arrays and
  // objects; an exact integer beyond 64 bits, a boolean and everything else are kept. Never
  // fails. Converting back is the identity (`sendableValue`), so an integral double comes back
  // as int.
  static JSONValue fromLoose(const JSONValue& loose);
  static JSONValue from(const JSONValue& loose) { return fromLoose(loose); }
  const JSONValue& sendableValue() const { return *this; }
  const JSONValue& anyValue() const { return *this; }

  // A JSON-schema fragment describing this value's shape, taking it as an example: {"type":
  // ...}, with "items" (schema of the first element) for a non-empty array and "properties"
  // for an object.
  JSONValue asSchema() const;

 private:
  struct Number {
    double value;
    std::shared_ptr<const std::string> exactDigits;  // an integer beyond 64 bits
  };
  std::variant<bool, int64_t, Number, std::string, std::shared_ptr<JSONArray>,
               std::shared_ptr<JSONObject>, std::monostate>
      v_{std::monostate{}};
};

inline size_t JSONObject::size() const { return entries_.size(); }
inline bool JSONObject::empty() const { return entries_.empty(); }
inline std::vector<JSONObject::Entry>::const_iterator JSONObject::begin() const {
  return entries_.begin();
}
inline std::vector<JSONObject::Entry>::const_iterator JSONObject::end() const {
  return entries_.end();
}

struct JSONValueHash {
  size_t operator()(const JSONValue& v) const { return v.hash(); }
};

}  // namespace corlith

// The values a template computes with: Python's data model as far as chat templates see it.
// Lists, dicts and namespaces have reference semantics (a `set ns.x` or `list.append` is seen by
// every holder), like the Python objects they stand for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json_value.h"
#include "platform/unicode/unicode.h"

namespace corlith::jinja {

class Value;
using ValueList = std::vector<Value>;

// Insertion-ordered dict with Python key equality (1 == 1.0 == True); linear lookup, as
// template dicts are small.
struct ValueDict {
  std::vector<std::pair<Value, Value>> entries;
  const Value* find(const Value& key) const;
  const Value* find(std::string_view key) const;
  void set(Value key, Value value);
};

struct CallArgs;
class Interpreter;
using NativeFunction = std::function<Value(Interpreter&, CallArgs&)>;

struct Callable {
  std::string name;
  NativeFunction fn;
};

class Value {
 public:
  enum class Kind {
    undefined,
    none,
    boolean,
    integer,
    floating,
    string,
    list,
    dict,
    object,
    callable
  };

  Value() = default;  // undefined
  // Nested containers are released iteratively: a deep list built by a template must not
  // exhaust the stack when it goes away.
  ~Value();
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  static Value undefined(std::string name = {}) {
    Value v;
    if (!name.empty()) v.s_ = std::make_shared<std::string>(std::move(name));
    return v;
  }
  static Value none() {
    Value v;
    v.kind_ = Kind::none;
    return v;
  }
  Value(bool b) : kind_(Kind::boolean) { u_.b = b; }
  Value(int i) : kind_(Kind::integer) { u_.i = i; }
  Value(int64_t i) : kind_(Kind::integer) { u_.i = i; }
  Value(double d) : kind_(Kind::floating) { u_.d = d; }
  // An integer of the context beyond 64 bits: computed with as the nearest double, printed and
  // serialised with its digits (Python's int keeps them all) and an integer to `is integer`.
  static Value exactInteger(double nearest, std::string digits) {
    Value v(nearest);
    v.s_ = std::make_shared<std::string>(std::move(digits));
    return v;
  }
  Value(std::string s) : kind_(Kind::string), s_(std::make_shared<std::string>(std::move(s))) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  static Value list(ValueList items = {}, bool tuple = false);
  // A named tuple (groupby's (grouper, list)): its items are also attributes.
  static Value namedTuple(ValueList items, std::vector<std::string> fields);
  static Value dict(ValueDict d = {});
  // An attribute bag: a `namespace()` (assignable) or the `loop` variable (read-only).
  static Value object(ValueDict attributes, bool assignable);
  static Value callable(std::string name, NativeFunction fn);

  Kind kind() const { return kind_; }
  bool isUndefined() const { return kind_ == Kind::undefined; }
  bool isNone() const { return kind_ == Kind::none; }
  bool isBool() const { return kind_ == Kind::boolean; }
  bool isInt() const { return kind_ == Kind::integer; }
  bool isFloat() const { return kind_ == Kind::floating; }
  // The digits of an exactInteger; null for every other value.
  const std::string* exactIntegerDigits() const { return isFloat() ? s_.get() : nullptr; }
  bool isNumber() const { return isInt() || isFloat() || isBool(); }
  bool isString() const { return kind_ == Kind::string; }
  bool isList() const { return kind_ == Kind::list; }
  bool isTuple() const { return kind_ == Kind::list && tuple_; }
  bool isDict() const { return kind_ == Kind::dict; }
  bool isObject() const { return kind_ == Kind::object; }
  bool isAssignableObject() const { return kind_ == Kind::object && tuple_; }
  bool isCallable() const { return kind_ == Kind::callable; }

  bool asBool() const { return u_.b; }
  int64_t asInt() const { return isBool() ? (u_.b ? 1 : 0) : u_.i; }
  double asDouble() const { return isFloat() ? u_.d : static_cast<double>(asInt()); }
  const std::string& asString() const { return *s_; }
  ValueList& asList() const { return *list_; }
  ValueDict& asDict() const { return *dict_; }  // dict or object attributes
  const Callable& asCallable() const { return *fn_; }
  const std::vector<std::string>* fieldNames() const { return fields_.get(); }
  // Why the value is undefined ("'x' is undefined"), for the error when it is used.
  std::string undefinedReason() const { return s_ ? *s_ : std::string(); }

  bool truthy() const;
  const char* typeName() const;

 private:
  void releaseChildren();

  Kind kind_ = Kind::undefined;
  bool tuple_ = false;  // list: a tuple; object: assignable
  union {
    bool b;
    int64_t i;
    double d;
  } u_{};
  std::shared_ptr<std::string> s_;
  std::shared_ptr<ValueList> list_;
  std::shared_ptr<ValueDict> dict_;
  std::shared_ptr<Callable> fn_;
  std::shared_ptr<const std::vector<std::string>> fields_;
};

// Deeper values than this are refused when printed, serialized or compared (a list that holds
// itself, or one nested by a loop).
constexpr int kMaxValueNesting = 1000;

// Python semantics.
bool valuesEqual(const Value& a, const Value& b);
// <0, 0, >0; throws TemplateError::render when the kinds do not order.
int compareValues(const Value& a, const Value& b);
std::string toStr(const Value& v);   // str(v)
std::string toRepr(const Value& v);  // repr(v)
std::string formatFloat(double d);   // repr of a float

struct ToJSONOptions {
  int indent = -1;  // < 0: single line
  bool sortKeys = false;
  std::string itemSeparator;  // empty: the default for the indent
  std::string keySeparator = ": ";
  bool hasItemSeparator = false;
  bool asciiOnly = false;  // escape non-ASCII as \uXXXX
};
std::string toJSONText(const Value& v, const ToJSONOptions& options);

Value fromJSON(const JSONValue& json);

// UTF-8 code point helpers: Python indexes strings by code point.
std::vector<std::string_view> codePoints(std::string_view s);
using unicode::codePointCount;

}  // namespace corlith::jinja

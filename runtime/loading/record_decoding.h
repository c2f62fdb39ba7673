// Decoding of records read from model files (config.json, generation_config.json, adapter
// configurations) and writing them back in the same key layout.
//
// Keys are the files' own snake_case keys, matched exactly. A record lists its fields once
// (`codingFields()`), and that list drives both directions: an absent or null key keeps the
// field's default (an optional stays empty), a required key that is missing fails, and a value
// of the wrong type fails the whole record with a `DecodingError` naming the dotted coding path
// ("quantization.model.embed_tokens.bits"). Writing skips empty optionals.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"
#include "runtime/nn/activation_kind.h"

namespace corlith {

// A value that does not fit the record: the case, the expected type, the dotted path to the
// value and a description. `message()` is the description followed by the path.
class DecodingError : public Error {
 public:
  static DecodingError typeMismatch(std::string expectedType, std::string codingPath,
                                    std::string description);
  static DecodingError keyNotFound(std::string key, std::string codingPath);
  static DecodingError dataCorrupted(std::string codingPath, std::string description);

  const std::string& codingPath() const { return codingPath_; }
  const std::string& description() const { return description_; }
  // For typeMismatch: the type that was expected ("String", "IntOrIntArray").
  const std::string& expectedType() const { return expectedType_; }

 private:
  DecodingError(std::string caseName, std::string expectedType, std::string codingPath,
                std::string description);
  std::string expectedType_;
  std::string codingPath_;
  std::string description_;
};

// The reader every model file is read with: JSON5 accepted, nothing else changed (keys stay as
// written, strict JSON reads as before, nesting depth is bounded).
JSONReadOptions json5();

// Reads a model file with `json5()`. File errors surface as std::runtime_error naming the path.
JSONValue readJSON5File(const std::filesystem::path& file);

namespace coding {

inline std::string child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}
inline std::string child(const std::string& path, size_t index) {
  return child(path, std::to_string(index));
}

// "a number", "a string", ... for error descriptions.
std::string describeKind(const JSONValue& v);
[[noreturn]] void mismatch(const char* type, const std::string& path, const JSONValue& found);

}  // namespace coding

// How one C++ type reads from and writes to a JSON value. Specialised below for scalars and
// containers; a record type gets it through `codingFields()`, or specialises it itself.
template <class T, class = void>
struct JSONCoding;

template <>
struct JSONCoding<JSONValue> {
  static JSONValue decode(const JSONValue& v, const std::string&) { return v; }
  static JSONValue encode(const JSONValue& v) { return v; }
};

template <>
struct JSONCoding<bool> {
  static bool decode(const JSONValue& v, const std::string& path) {
    if (!v.isBool()) coding::mismatch("Bool", path, v);
    return v.asBool();
  }
  static JSONValue encode(bool b) { return b; }
};

template <>
struct JSONCoding<std::string> {
  static std::string decode(const JSONValue& v, const std::string& path) {
    if (!v.isString()) coding::mismatch("String", path, v);
    return v.asString();
  }
  static JSONValue encode(const std::string& s) { return s; }
};

// An activation by its transformers name; another name is refused naming the key and value.
template <>
struct JSONCoding<nn::ActivationKind> {
  static nn::ActivationKind decode(const JSONValue& v, const std::string& path) {
    if (!v.isString()) coding::mismatch("String", path, v);
    if (auto kind = nn::activationNamed(v.asString())) return *kind;
    throw DecodingError::dataCorrupted(path,
                                       path + ": unsupported activation '" + v.asString() + "'");
  }
  static JSONValue encode(nn::ActivationKind kind) { return nn::activationName(kind); }
};

// Integers: an int, or a double with a whole value that fits (converters write 64.0 too).
template <class T>
struct JSONCoding<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T decode(const JSONValue& v, const std::string& path) {
    const char* name = sizeof(T) == 8 ? "Int" : "Int32";
    if (v.isInt()) {
      int64_t i = v.asInt();
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (i > 0 &&
           static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        throw DecodingError::dataCorrupted(
            path, "Parsed JSON number <" + std::to_string(i) + "> does not fit in " + name + ".");
      return static_cast<T>(i);
    }
    JSONValue whole = JSONValue::fromLoose(v);
    if (v.isDouble() && whole.isInt()) return decode(whole, path);
    coding::mismatch(name, path, v);
  }
  static JSONValue encode(T i) { return static_cast<int64_t>(i); }
};

template <class T>
struct JSONCoding<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static T decode(const JSONValue& v, const std::string& path) {
    const char* name = sizeof(T) == 4 ? "Float" : "Double";
    if (!v.isNumber()) coding::mismatch(name, path, v);
    double d = v.asDouble();
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max()))
      throw DecodingError::dataCorrupted(
          path, "Parsed JSON number <" + formatDouble(d) + "> does not fit in " + name + ".");
    return static_cast<T>(d);
  }
  static JSONValue encode(T d) { return static_cast<double>(d); }
};

template <class T>
struct JSONCoding<std::vector<T>> {
  static std::vector<T> decode(const JSONValue& v, const std::string& path) {
    if (!v.isArray()) coding::mismatch("Array", path, v);
    std::vector<T> out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i)
      out.push_back(JSONCoding<T>::decode(v[i], coding::child(path, i)));
    return out;
  }
  static JSONValue encode(const std::vector<T>& xs) {
    JSONArray out;
    for (const auto& x : xs) out.push_back(JSONCoding<T>::encode(x));
    return out;
  }
};

// Sets read from lists (duplicates collapse) and write as sorted lists.
template <class T>
struct JSONCoding<std::set<T>> {
  static std::set<T> decode(const JSONValue& v, const std::string& path) {
    auto xs = JSONCoding<std::vector<T>>::decode(v, path);
    return std::set<T>(xs.begin(), xs.end());
  }
  static JSONValue encode(const std::set<T>& xs) {
    return JSONCoding<std::vector<T>>::encode(std::vector<T>(xs.begin(), xs.end()));
  }
};

template <class T>
struct JSONCoding<std::map<std::string, T>> {
  static std::map<std::string, T> decode(const JSONValue& v, const std::string& path) {
    if (!v.isObject()) coding::mismatch("Dictionary", path, v);
    std::map<std::string, T> out;
    for (const auto& [k, x] : v.asObject())
      out.emplace(k, JSONCoding<T>::decode(x, coding::child(path, k)));
    return out;
  }
  static JSONValue encode(const std::map<std::string, T>& xs) {
    JSONObject out;
    for (const auto& [k, x] : xs) out.set(k, JSONCoding<T>::encode(x));
    return out;
  }
};

// One entry of a record's field list. `required` fields fail when absent or null; the others
// keep their default, except that `nullRefused` ones fail when null.
template <class S, class T>
struct CodingField {
  std::string_view key;
  T S::*member;
  bool required = false;
  bool nullRefused = false;
};

template <class S, class T>
constexpr CodingField<S, T> field(std::string_view key, T S::*member) {
  return {key, member, false};
}
template <class S, class T>
constexpr CodingField<S, T> requiredField(std::string_view key, T S::*member) {
  return {key, member, true};
}
// Absent: the default (what a folder from an older writer means); null: refused as missing,
// where the reference has no value to compute with either.
template <class S, class T>
constexpr CodingField<S, T> defaultedField(std::string_view key, T S::*member) {
  return {key, member, false, true};
}

namespace coding {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// `B` is the record or a base it extends (a member the record inherits).
template <class S, class B, class T>
requires std::is_base_of_v<B, S>
void decodeField(S& record, const JSONObject& object, const CodingField<B, T>& f,
                 const std::string& path) {
  const JSONValue* v = object.find(f.key);
  if (!v || v->isNull()) {
    if (f.required || (v && f.nullRefused))
      throw DecodingError::keyNotFound(std::string(f.key), path);
    return;
  }
  if constexpr (IsOptional<T>::value)
    record.*f.member = JSONCoding<typename T::value_type>::decode(*v, child(path, f.key));
  else
    record.*f.member = JSONCoding<T>::decode(*v, child(path, f.key));
}

template <class S, class B, class T>
requires std::is_base_of_v<B, S>
void encodeField(JSONObject& out, const S& record, const CodingField<B, T>& f) {
  const T& x = record.*f.member;
  if constexpr (IsOptional<T>::value) {
    if (x) out.set(std::string(f.key), JSONCoding<typename T::value_type>::encode(*x));
  } else {
    out.set(std::string(f.key), JSONCoding<T>::encode(x));
  }
}

}  // namespace coding

// A key that is present and null, for the records where null means something else than the
// default an absent key takes (a cap or window turned off).
inline bool keyIsNull(const JSONValue& object, std::string_view key) {
  const JSONValue* v = object.isObject() ? object.asObject().find(key) : nullptr;
  return v && v->isNull();
}

// Reads the listed fields of `S` from an object, starting from a default-constructed `S`.
template <class S>
S decodeFields(const JSONValue& v, const std::string& path = "") {
  if (!v.isObject()) coding::mismatch("Dictionary", path, v);
  S record{};
  std::apply([&](const auto&... f) { (coding::decodeField(record, v.asObject(), f, path), ...); },
             S::codingFields());
  return record;
}

// Writes the listed fields of `S` into `out` in list order.
template <class S>
void encodeFields(JSONObject& out, const S& record) {
  std::apply([&](const auto&... f) { (coding::encodeField(out, record, f), ...); },
             S::codingFields());
}

template <class S>
struct JSONCoding<S, std::void_t<decltype(S::codingFields())>> {
  static S decode(const JSONValue& v, const std::string& path) { return decodeFields<S>(v, path); }
  static JSONValue encode(const S& record) {
    JSONObject out;
    encodeFields(out, record);
    return out;
  }
};

// Whole-record entry points.
template <class T>
T decodeRecord(const JSONValue& v) {
  return JSONCoding<T>::decode(v, "");
}
template <class T>
JSONValue encodeRecord(const T& record) {
  return JSONCoding<T>::encode(record);
}

}  // namespace corlith

/*
 * Decodes loosely typed JSON values by trying one type after another, and converts them to the
 * number or list a caller asks for. Decoding relies on attempt, which turns a failed try into an
 * absent value so the next type gets its turn. The conversions return an absent value when the
 * stored case doesn't fit.
 */
#include "runtime/loading/string_or_number.h"

namespace corlith {

namespace {
// Catches DecodingError only; any other exception reaches the caller.
template <class T>
std::optional<T> attempt(const JSONValue& v, const std::string& path) {
  try {
    return JSONCoding<T>::decode(v, path);
  } catch (const DecodingError&) {
    return std::nullopt;
  }
}
}  // namespace

// The order decides the case: [1, 2] becomes ints because that is tried before floats. The string
// reading comes last and outside attempt, so its error is the one callers see.
StringOrNumber StringOrNumber::decode(const JSONValue& v, const std::string& path) {
  if (auto i = attempt<int64_t>(v, path)) return int_(*i);
  if (auto f = attempt<float>(v, path)) return float_(*f);
  if (auto xs = attempt<std::vector<int64_t>>(v, path)) return ints(std::move(*xs));
  if (auto xs = attempt<std::vector<float>>(v, path)) return floats(std::move(*xs));
  if (auto b = attempt<bool>(v, path)) return bool_(*b);
  return string(JSONCoding<std::string>::decode(v, path));
}

JSONValue StringOrNumber::encode() const {
  // decay_t strips const and the reference, so the JSONCoding of the stored type itself is chosen.
  return std::visit([](const auto& x) { return JSONCoding<std::decay_t<decltype(x)>>::encode(x); },
                    v_);
}

std::optional<std::vector<int64_t>> StringOrNumber::asInts() const {
  if (auto i = get<int64_t>()) return std::vector<int64_t>{*i};
  if (auto xs = get<std::vector<int64_t>>()) return *xs;
  return std::nullopt;
}

// A list counts only with exactly one element: [8] gives 8, [8, 16] is absent. Floats are not
// converted, not even whole ones.
std::optional<int64_t> StringOrNumber::asInt() const {
  if (auto i = get<int64_t>()) return *i;
  if (auto xs = get<std::vector<int64_t>>(); xs && xs->size() == 1) return (*xs)[0];
  if (auto b = get<bool>()) return *b ? 1 : 0;
  return std::nullopt;
}

std::optional<std::vector<float>> StringOrNumber::asFloats() const {
  if (auto i = get<int64_t>()) return std::vector<float>{static_cast<float>(*i)};
  if (auto f = get<float>()) return std::vector<float>{*f};
  // Converts element by element; integers beyond 2^24 may be rounded.
  if (auto xs = get<std::vector<int64_t>>()) return std::vector<float>(xs->begin(), xs->end());
  if (auto xs = get<std::vector<float>>()) return *xs;
  if (auto b = get<bool>()) return std::vector<float>{*b ? 1.0f : 0.0f};
  return std::nullopt;
}

std::optional<float> StringOrNumber::asFloat() const {
  if (get<std::string>()) return std::nullopt;
  auto xs = asFloats();
  if (xs && xs->size() == 1) return (*xs)[0];
  return std::nullopt;
}

IntOrIntArray IntOrIntArray::decode(const JSONValue& v, const std::string& path) {
  if (auto xs = attempt<std::vector<int64_t>>(v, path)) return IntOrIntArray(std::move(*xs));
  if (auto i = attempt<int64_t>(v, path)) return IntOrIntArray(*i);
  throw DecodingError::typeMismatch("IntOrIntArray", path, "Expected Int or [Int]");
}

// The list [5] is written as 5 and reads back equal, since both forms store one value. An empty
// list stays a list.
JSONValue IntOrIntArray::encode() const {
  if (values_.size() == 1) return values_[0];
  return JSONCoding<std::vector<int64_t>>::encode(values_);
}

}  // namespace corlith

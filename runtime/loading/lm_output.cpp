/*
 * Converts an output state between named arrays and type-erased std::any values. The constructor
 * wraps each array; serializedArrays unwraps them and throws at the first value that is not an
 * array.
 */
#include "runtime/loading/lm_output.h"

#include <cxxabi.h>

#include <cstdlib>

namespace corlith {

namespace {
std::string typeNameOf(const std::type_info& t) {
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  // The name is copied into a string before the malloc'd buffer is freed.
  std::string out = (status == 0 && d) ? d : t.name();
  std::free(d);
  return out;
}
}  // namespace

LMOutput::SerializationError LMOutput::SerializationError::unsupportedValue(
    const std::string& key, const std::string& type) {
  return SerializationError(
      "LMOutput.State", "unsupportedValue",
      {labelled("key", quoted(key)), labelled("type", quoted(type))},
      "LMOutput.State key '" + key + "' contains unsupported value type '" + type + "'");
}

LMOutput::State::State(const std::unordered_map<std::string, mlx::core::array>& arrays) {
  for (const auto& [name, a] : arrays) contents.insert_or_assign(name, std::any(a));
}

std::unordered_map<std::string, mlx::core::array> LMOutput::State::serializedArrays() const {
  std::unordered_map<std::string, mlx::core::array> out;
  for (const auto& [name, value] : contents) {
    // The pointer form of any_cast gives null on a mismatch instead of throwing bad_any_cast,
    // which lets the error name the key and type.
    auto* a = std::any_cast<mlx::core::array>(&value);
    if (!a) throw SerializationError::unsupportedValue(name, typeNameOf(value.type()));
    out.insert_or_assign(name, *a);
  }
  return out;
}

}  // namespace corlith

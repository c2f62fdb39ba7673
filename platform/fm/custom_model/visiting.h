// Small helpers for the stand-in's variant types: one visitor from several lambdas, and an
// optional text as JSON (null when absent).
#pragma once

#include <optional>
#include <string>

#include "platform/json/json_value.h"

namespace corlith::fm::custom {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

inline JSONValue textOrNull(const std::optional<std::string>& s) {
  return s ? JSONValue(*s) : JSONValue();
}

}  // namespace corlith::fm::custom

// A one-shot carrier: moves a value into another operation and hands it out exactly once.
#pragma once

#include <optional>
#include <utility>

#include "platform/error/error.h"

namespace corlith {

template <typename T>
class SendableBox {
 public:
  explicit SendableBox(T value) : value_(std::move(value)) {}
  // A second consume() is a programming error.
  T consume() {
    if (!value_) fatalError("value already consumed");
    T v = std::move(*value_);
    value_.reset();
    return v;
  }
  bool isEmpty() const { return !value_.has_value(); }

 private:
  std::optional<T> value_;
};

}  // namespace corlith

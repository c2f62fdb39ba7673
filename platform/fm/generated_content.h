// Structured content the model produced or a tool receives: a JSON value with its text form.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/json_value.h"

namespace corlith::fm {

class GeneratedContent {
 public:
  GeneratedContent() = default;
  explicit GeneratedContent(JSONValue value) : value_(std::move(value)) {}
  // Parses JSON text; throws the JSON reader's error when it does not read.
  static GeneratedContent fromJSON(std::string_view json);

  const JSONValue& value() const { return value_; }
  // Compact JSON text of the content, keys in the order generated.
  std::string jsonString() const;

 private:
  JSONValue value_;
};

}  // namespace corlith::fm

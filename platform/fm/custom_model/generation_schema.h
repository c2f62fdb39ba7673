// The shape a structured answer or a tool's arguments must take, as the framework hands it to a
// custom model. The framework encodes it to JSON Schema; local definitions sit in a top-level
// "$defs" object and are referred to with "#/$defs/<name>".
#pragma once

#include <optional>
#include <string>

#include "platform/json/json_value.h"

namespace corlith::fm::custom {

class GenerationSchema {
 public:
  GenerationSchema() : jsonSchema_(JSONValue::object({{"type", "object"}})) {}
  explicit GenerationSchema(JSONValue jsonSchema, std::optional<std::string> name = std::nullopt)
      : jsonSchema_(std::move(jsonSchema)), name_(std::move(name)) {}

  const JSONValue& jsonSchema() const { return jsonSchema_; }
  // The generable type's name, when the schema was made from one.
  const std::optional<std::string>& name() const { return name_; }

  // The framework's encoding: compact JSON, "/" written as "\/". Throws JSONError for a value
  // JSON cannot hold (a NaN or infinite number).
  std::string encodedJSON() const;

 private:
  JSONValue jsonSchema_;
  std::optional<std::string> name_;
};

}  // namespace corlith::fm::custom

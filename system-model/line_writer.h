// Every output line of CorlithAppleModel: one compact JSON object with sorted keys, then one
// LF written on its own. An object that cannot be serialised is dropped silently.
#pragma once

#include <optional>
#include <string>

#include "platform/json/json_value.h"

namespace corlith::AppleModelBridge {

// The line without its LF, or none when the object cannot be serialised.
std::optional<std::string> renderLine(const JSONObject& object);

class LineWriter {
 public:
  explicit LineWriter(int fd = 1) : fd_(fd) {}
  void operator()(const JSONObject& object) const;

 private:
  int fd_;
};

}  // namespace corlith::AppleModelBridge

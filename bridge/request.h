// A request line that passed the field checks.
#pragma once

#include <cstdint>
#include <string>

#include "platform/json/json_value.h"

namespace corlith::bridge {

inline constexpr size_t kMaxRequestBytes = 524288;

struct CheckedRequest {
  std::string snapshot;   // begins with "/"
  JSONValue messages;     // non-empty array of objects
  int64_t context = 0;    // 512...32768
  int64_t maxTokens = 0;  // 1...4096
  JSONValue body;         // the whole request object ("tools", "temperature")
};

// Parses and checks one line in the order the protocol fixes. Throws RequestError for a
// failed check and the JSON reader's error for a line that does not parse.
// Each refusal is logged with the check and the value (bridge/request_log.h).
CheckedRequest checkRequest(const std::string& line);
// Refuses a line longer than kMaxRequestBytes before anything reads it.
[[noreturn]] void refuseLongLine(size_t bytes);

}  // namespace corlith::bridge

// How many tokens the shortest valid instance of a JSON Schema needs: the callers turn this
// into the guided loop's completion reserves.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "platform/json/json_value.h"
#include "runtime/loading/tokenizer.h"

namespace corlith {

struct CompletionReserve {
  // Never fails: anything it cannot follow gives defaultReserve.
  static int estimate(const std::string& schemaJSON, const Tokenizer& tokenizer, int defaultReserve);
  // The shortest instance it can build, or none for constructs it does not follow.
  static std::optional<std::string> synthesizeMinimalJSON(const JSONObject& schema,
                                                          const JSONObject& defs,
                                                          const std::set<std::string>& visited);
};

}  // namespace corlith

// How many tokens the shortest valid instance of a JSON Schema needs: the callers turn this
// into the guided loop's completion reserves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/json/json_value.h"
#include "runtime/loading/tokenizer.h"

namespace corlith {

struct CompletionReserve {
  // Never fails: anything it cannot follow gives defaultReserve. An instance that needs more
  // than `cap` tokens gives `cap`, and the instance is never built past what `cap` tokens could
  // hold (a "minItems" of 10^8 costs no more than one of a few thousand).
  static int estimate(const std::string& schemaJSON, const Tokenizer& tokenizer, int defaultReserve,
                      int cap = kDefaultCap);
  // The shortest instance it can build, or none for constructs it does not follow.
  // Building stops once the text would grow past `maxBytes`; `exceeded` then tells.
  static std::optional<std::string> synthesizeMinimalJSON(
      const JSONObject& schema, const JSONObject& defs, const std::set<std::string>& visited,
      size_t maxBytes = size_t{kDefaultCap} * kBytesPerTokenBound, bool* exceeded = nullptr);

  // The largest estimate without a cap of the caller's, beyond any token limit in use.
  static constexpr int kDefaultCap = 1 << 20;
  // Instance text (brackets, quotes, "0", enum values) runs well under this many bytes per
  // token; an instance longer than cap × this is taken to need more than cap tokens.
  static constexpr size_t kBytesPerTokenBound = 16;
};

}  // namespace corlith

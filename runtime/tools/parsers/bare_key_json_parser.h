// Reads JSON whose object keys may be bare words ({city: "Paris", days: 3}): strict JSON
// first, then again with every bare key put in double quotes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_value.h"
#include "runtime/tools/parsers/structured_text_scanner.h"

namespace corlith {

struct BareKeyJSONParser {
  // Nesting beyond this is not rewritten (the text then gives nothing).
  static constexpr int maxDepth = 64;

  StructuredTextScanner scanner{{'"'}, std::nullopt};

  // A list or an object, or none.
  std::optional<JSONValue> parse(std::string_view text) const;

 private:
  std::optional<std::string> quotingBareKeys(std::string_view text, int depth) const;
  std::optional<std::string_view> groupBody(std::string_view text) const;
  static std::optional<std::string> quotedKey(std::string_view key);
};

}  // namespace corlith

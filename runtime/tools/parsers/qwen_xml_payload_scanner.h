// The XML-like function payload: "<function=" NAME ">", then "<parameter=" KEY ">" VALUE
// "</parameter>" elements, then "</function>". The scanner reads one at the start of a text
// in one forward pass and says whether it is complete, malformed or still growing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/tools/tool_call.h"

namespace corlith {

struct QwenXMLPayloadScanner {
  static constexpr std::string_view functionOpen = "<function=";
  static constexpr std::string_view functionClose = "</function>";
  static constexpr std::string_view parameterOpen = "<parameter=";
  static constexpr std::string_view parameterClose = "</parameter>";

  struct Payload {
    std::string name;
    // In written order; each value is the exact text between ">" and "</parameter>", a view
    // into the scanned text.
    std::vector<std::pair<std::string, std::string_view>> parameters;
    size_t end = 0;  // just past "</function>", or the text's end when its absence was allowed

    // Values typed by the named tool's parameter schema; the text itself without one.
    ToolCall toolCall(const std::optional<ToolSpecList>& tools) const;
  };

  struct ScanResult {
    enum class Kind { complete, malformed, needMore };
    Kind kind;
    Payload payload;      // complete
    size_t consumed = 0;  // malformed: how far the scanner read
    // needMore inside a parameter value: where the value begins (only a closer can move on).
    std::optional<size_t> openValue;
    // needMore inside a tag or a value: only a ">" can move the scan on (elsewhere any byte may).
    bool waitsForTagEnd = false;
  };

  // With `framed` (the payload of a "<tool_call>" frame), a value whose "</parameter>" is
  // missing ends where the frame shows it must have: a "</function>" in it that the frame goes
  // on past (a "</tool_call>" or "<tool_call>" after it) makes the payload malformed just past
  // that "</function>", and a "</tool_call>" followed by a new
  // "<tool_call>" makes it malformed at that "</tool_call>". A stream must not wait for the
  // closer to the end, nor read the next call as this one's argument.
  static ScanResult scan(std::string_view text, bool allowMissingFunctionClose,
                         bool framed = false);
  // The payload between the tags; none when the end tag stands anywhere but at the end.
  static std::optional<std::string_view> framedPayload(std::string_view text,
                                                       const std::optional<std::string>& startTag,
                                                       const std::optional<std::string>& endTag);
  // A complete payload followed by white space only, as a call.
  static std::optional<ToolCall> parseCanonical(std::string_view text,
                                                const std::optional<ToolSpecList>& tools,
                                                bool allowMissingFunctionClose);
};

}  // namespace corlith

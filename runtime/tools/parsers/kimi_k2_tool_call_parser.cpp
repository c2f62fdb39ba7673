#include "runtime/tools/parsers/kimi_k2_tool_call_parser.h"

#include "runtime/tools/parsers/tool_parser_utilities.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

namespace {

constexpr std::string_view kCallBegin = "<|tool_call_begin|>";
constexpr std::string_view kCallEnd = "<|tool_call_end|>";
constexpr std::string_view kArgumentBegin = "<|tool_call_argument_begin|>";

// One call: header "functions.NAME:INDEX", the argument marker, a JSON object.
std::optional<ToolCall> parseOne(std::string_view piece) {
  std::string cleaned = tooltext::removeAll(piece, kCallEnd);
  std::string_view text = tooltext::trim(cleaned);
  size_t at = text.find(kArgumentBegin);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view header = tooltext::trim(text.substr(0, at));
  size_t colon = header.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view namePart = tooltext::trim(header.substr(0, colon));
  std::string_view name = namePart;
  if (tooltext::startsWith(namePart, "functions.")) name = namePart.substr(10);
  else if (size_t dot = namePart.find('.'); dot != std::string_view::npos) name = namePart.substr(dot + 1);
  if (name.empty()) return std::nullopt;
  std::optional<JSONValue> object = readJSONContainer(tooltext::trim(text.substr(at + kArgumentBegin.size())));
  if (!object || !object->isObject()) return std::nullopt;
  return makeToolCall(std::string(name), asSendable(*object).asObject());
}

}  // namespace

std::vector<ToolCall> KimiK2ToolCallParser::parseAll(const std::string& content,
                                                     const std::optional<ToolSpecList>&) const {
  std::string text = tooltext::removeAll(tooltext::removeAll(content, *startTag()), *endTag());
  // Each call opens with its own marker; a call is read alone so that the arguments of one
  // do not run on into the next.
  std::vector<ToolCall> calls;
  std::string_view rest = text;
  size_t from = 0;
  while (from <= rest.size()) {
    size_t at = rest.find(kCallBegin, from);
    std::string_view piece = rest.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    if (!tooltext::isBlank(piece))
      if (auto call = parseOne(piece)) calls.push_back(std::move(*call));
    if (at == std::string_view::npos) break;
    from = at + kCallBegin.size();
  }
  return calls;
}

std::optional<std::string> KimiK2ToolCallParser::cutLastCall(const std::string& frame) const {
  size_t at = frame.rfind(kCallBegin);
  if (at == std::string::npos) return std::nullopt;
  std::string_view last = std::string_view(frame).substr(at + kCallBegin.size());
  if (size_t end = last.find(*endTag()); end != std::string_view::npos) last = last.substr(0, end);
  if (parseOne(last)) return std::nullopt;
  return frame.substr(at);
}

std::optional<ToolCall> KimiK2ToolCallParser::parse(const std::string& content,
                                                    const std::optional<ToolSpecList>& tools) const {
  std::vector<ToolCall> calls = parseAll(content, tools);
  if (calls.empty()) return std::nullopt;
  return std::move(calls.front());
}

}  // namespace corlith

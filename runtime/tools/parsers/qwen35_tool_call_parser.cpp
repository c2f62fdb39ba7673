/*
 * Turns a framed payload into a call by how it begins: a function opening goes to the XML-like
 * scanner, a brace to the JSON parser, and any other beginning gives no call.
 */
#include "runtime/tools/parsers/qwen35_tool_call_parser.h"

#include "runtime/tools/parsers/qwen_xml_payload_scanner.h"
#include "runtime/tools/parsers/tool_parser_utilities.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

std::optional<ToolCall> Qwen35ToolCallParser::parse(
    const std::string& content, const std::optional<ToolSpecList>& tools) const {
  auto payload = QwenXMLPayloadScanner::framedPayload(content, startTag_, endTag_);
  if (!payload) return std::nullopt;
  std::optional<ToolCall> call;
  if (tooltext::startsWith(*payload, QwenXMLPayloadScanner::functionOpen))
    call = QwenXMLPayloadScanner::parseCanonical(*payload, tools, false);
  else if (tooltext::startsWith(*payload, "{"))
    call = jsonParser_.parsePayload(*payload);
  // Checked after both branches, so one test covers both payload forms.
  if (!call || !isDeclaredTool(call->function.name, tools)) return std::nullopt;
  return call;
}

}  // namespace corlith

/*
 * Parses one function call by taking the payload out of its optional tags, checking how it starts
 * and leaving the rest to the shared Qwen XML scanner.
 */
#include "runtime/tools/parsers/xml_function_parser.h"

#include "runtime/tools/parsers/qwen_xml_payload_scanner.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

std::optional<ToolCall> XMLFunctionParser::parse(const std::string& content,
                                                 const std::optional<ToolSpecList>& tools) const {
  auto payload = QwenXMLPayloadScanner::framedPayload(content, startTag_, endTag_);
  // A missing frame and a payload with another opening both mean no call.
  if (!payload || !tooltext::startsWith(*payload, QwenXMLPayloadScanner::functionOpen))
    return std::nullopt;
  return QwenXMLPayloadScanner::parseCanonical(*payload, tools, false);
}

}  // namespace corlith

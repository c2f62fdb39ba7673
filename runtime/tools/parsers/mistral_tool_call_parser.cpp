#include "runtime/tools/parsers/mistral_tool_call_parser.h"

#include "runtime/tools/parsers/tool_parser_utilities.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

std::optional<ToolCall> MistralToolCallParser::parse(const std::string& content,
                                                     const std::optional<ToolSpecList>&) const {
  constexpr std::string_view args = "[ARGS]", callID = "[CALL_ID]";
  std::string_view text = tooltext::trim(content);
  std::string tag = *startTag();
  if (tooltext::startsWith(text, tag)) text = tooltext::trim(text.substr(tag.size()));
  size_t at = text.find(args);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view header = tooltext::trim(text.substr(0, at));
  std::string_view arguments = tooltext::trim(text.substr(at + args.size()));
  std::string_view name = header;
  std::optional<std::string> id;
  if (size_t c = header.find(callID); c != std::string_view::npos) {
    std::string_view idText = tooltext::trim(header.substr(c + callID.size()));
    if (!idText.empty()) id = std::string(idText);
    name = tooltext::trim(header.substr(0, c));
  }
  if (name.empty()) return std::nullopt;
  std::optional<JSONValue> object = readJSONContainer(arguments);
  if (!object || !object->isObject()) return std::nullopt;
  return makeToolCall(std::string(name), asSendable(*object).asObject(), std::move(id));
}

}  // namespace corlith

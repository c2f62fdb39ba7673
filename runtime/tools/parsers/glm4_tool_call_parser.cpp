/*
 * Reads calls written as a name followed by tagged key and value pairs. parse drops the outer
 * tags, takes the text before the first key as the name and walks the pairs in order. parseEOS
 * cuts a finished buffer at its start tags and hands each usable piece to parse.
 */
#include "runtime/tools/parsers/glm4_tool_call_parser.h"

#include "runtime/tools/parsers/tool_parser_utilities.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

std::optional<ToolCall> GLM4ToolCallParser::parse(const std::string& content,
                                                  const std::optional<ToolSpecList>& tools) const {
  constexpr std::string_view keyOpen = "<arg_key>", keyClose = "</arg_key>";
  constexpr std::string_view valueOpen = "<arg_value>", valueClose = "</arg_value>";
  std::string cleaned = tooltext::removeAll(tooltext::removeAll(content, *startTag()), *endTag());
  std::string_view text = tooltext::trim(cleaned);
  size_t first = text.find(keyOpen);
  // The name is delimited by the first key tag, so a call without arguments gives none.
  if (first == std::string_view::npos) return std::nullopt;
  std::string name(tooltext::trim(text.substr(0, first)));
  if (name.empty()) return std::nullopt;
  JSONObject arguments;
  size_t pos = 0;
  while (true) {
    size_t k = text.find(keyOpen, pos);
    // Here and below, a missing tag ends the walk and keeps the pairs already read.
    if (k == std::string_view::npos) break;
    size_t kc = text.find(keyClose, k + keyOpen.size());
    if (kc == std::string_view::npos) break;
    std::string key(tooltext::trim(text.substr(k + keyOpen.size(), kc - k - keyOpen.size())));
    size_t v = text.find(valueOpen, kc + keyClose.size());
    if (v == std::string_view::npos) break;
    size_t vc = text.find(valueClose, v + valueOpen.size());
    if (vc == std::string_view::npos) break;
    std::string_view valueText =
        tooltext::trim(text.substr(v + valueOpen.size(), vc - v - valueOpen.size()));
    JSONValue value{valueText};
    // A declared string stays text even if it looks like JSON. With no declared type the
    // comparison also holds, so a container is tried.
    if (getParameterType(name, key, tools) != "string")
      if (auto parsed = readJSONContainer(valueText)) value = asSendable(*parsed);
    arguments.set(key, std::move(value));
    pos = vc + valueClose.size();
  }
  return makeToolCall(std::move(name), arguments);
}

std::vector<ToolCall> GLM4ToolCallParser::parseEOS(const std::string& buffer,
                                                   const std::optional<ToolSpecList>& tools) const {
  // `part` must not be empty, or the search would never advance.
  auto count = [](std::string_view text, std::string_view part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string_view::npos;
         at = text.find(part, at + part.size()))
      ++n;
    return n;
  };
  const std::string start = *startTag(), end = *endTag();
  std::vector<ToolCall> calls;
  size_t from = 0;
  // When the buffer ends with a start tag, `from` equals its size; the piece is then empty and is
  // skipped.
  while (from <= buffer.size()) {
    size_t at = buffer.find(start, from);
    // The piece before the first start tag is tried too, so a call whose start tag is already gone
    // is still read.
    std::string piece =
        buffer.substr(from, at == std::string::npos ? std::string::npos : at - from);
    // Without an end tag, "f<arg_key>a</arg_key><arg_value>1" counts 1 against 0 and is dropped;
    // with "</arg_value>" added it counts 1 against 1 and is parsed.
    bool cut = piece.find(end) == std::string::npos &&
               count(piece, "<arg_key>") != count(piece, "</arg_value>");
    if (!piece.empty() && !cut)
      if (auto call = parse(piece, tools)) calls.push_back(std::move(*call));
    if (at == std::string::npos) break;
    from = at + start.size();
  }
  return calls;
}

}  // namespace corlith

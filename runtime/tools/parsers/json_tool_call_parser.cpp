/*
 * Reads one tool call from JSON text. parse() strips the tags, parsePayload() tries the text as it
 * stands and then without a doubled outer brace, and parseToolCall() builds the call. Text that
 * cannot be read gives no call rather than an exception.
 */
#include "runtime/tools/parsers/json_tool_call_parser.h"

#include "platform/json/json.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

std::optional<ToolCall> JSONToolCallParser::parse(const std::string& content,
                                                  const std::optional<ToolSpecList>&) const {
  if (!startTag_ || !endTag_) return std::nullopt;
  std::string_view text = tooltext::trim(content);
  // Text that already opens with a brace is not searched, so a start tag inside an argument string
  // does not cut it.
  if (!tooltext::startsWith(text, "{")) {
    size_t at = text.find(*startTag_);
    if (at != std::string_view::npos) text = tooltext::trim(text.substr(at + startTag_->size()));
  }
  if (tooltext::endsWith(text, *endTag_)) text = text.substr(0, text.size() - endTag_->size());
  return parsePayload(text);
}

std::optional<ToolCall> JSONToolCallParser::parsePayload(std::string_view payload) const {
  std::string_view text = tooltext::trim(payload);
  if (auto call = parseToolCall(text)) return call;
  return parseRedundantOuterBraces(text);
}

std::optional<ToolCall> JSONToolCallParser::parseToolCall(std::string_view utf8) {
  try {
    JSONValue root = parseJSON(utf8);
    if (!root.isObject()) return std::nullopt;
    std::optional<std::string> id;
    if (const JSONValue* v = root.find("id"); v && v->isString()) id = v->asString();
    JSONValue object = root;
    if (const JSONValue* f = root.find("function"); f && f->isObject()) {
      object = *f;
      // An id at the top level wins over one inside "function".
      if (!id)
        if (const JSONValue* v = f->find("id"); v && v->isString()) id = v->asString();
    }
    // Arguments sent as a string, such as "{\"a\":1}", are replaced by the object they encode.
    if (const JSONValue* a = object.find("arguments"); a && a->isString()) {
      JSONValue inner = parseJSON(a->asString());
      if (!inner.isObject()) return std::nullopt;
      object.mutableObject().set("arguments", inner);
    }
    return ToolCall(ToolCall::Function::fromJSON(object), id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<ToolCall> JSONToolCallParser::parseRedundantOuterBraces(std::string_view text) const {
  if (!tooltext::startsWith(text, "{{")) return std::nullopt;
  // For {{"name":"f"}} the scan starts at the second brace, and exactly one "}" must remain.
  auto split = jsonObjectScanner_.splitLeadingObject(text.substr(1));
  if (!split || tooltext::trim(split->trailing) != "}") return std::nullopt;
  return parseToolCall(split->object);
}

}  // namespace corlith

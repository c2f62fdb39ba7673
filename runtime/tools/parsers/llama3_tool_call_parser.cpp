/*
 * Reads a tool call written as a bare JSON object and hands text that does not read that way to a
 * pythonic parser built without tags. Both entry points pass their input through prepared first,
 * then try readJSONContainer and llamaFunction, and give the fallback that same trimmed text.
 * parse yields at most one call, while parseEOS also takes an array of call objects and may yield
 * several. No state is kept between calls except the shared fallback parser.
 */
#include "runtime/tools/parsers/llama3_tool_call_parser.h"

#include "runtime/tools/parsers/pythonic_tool_call_parser.h"
#include "runtime/tools/parsers/tool_parser_utilities.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

namespace {

// The call text after its "<|python_tag|>"; one written inside the object's strings is their
// text.
std::string_view prepared(std::string_view text) {
  constexpr std::string_view tag = "<|python_tag|>";
  // Without a "{" the second find gives npos, so a tag before pythonic text is cut as well.
  if (size_t at = text.find(tag); at != std::string_view::npos && at < text.find('{'))
    text = text.substr(at + tag.size());
  return tooltext::trim(text);
}

// One call object: "name" (string) required; "id" a string when present; "parameters" wins
// over "arguments"; a null counts as absent.
std::optional<ToolCall> llamaFunction(const JSONValue& object) {
  if (!object.isObject()) return std::nullopt;
  const JSONValue* name = object.find("name");
  if (!name || !name->isString()) return std::nullopt;
  std::optional<std::string> id;
  if (const JSONValue* v = object.find("id"); v && !v->isNull()) {
    if (!v->isString()) return std::nullopt;
    id = v->asString();
  }
  const JSONValue* parameters = object.find("parameters");
  if (parameters && parameters->isNull()) parameters = nullptr;
  const JSONValue* arguments = object.find("arguments");
  if (arguments && arguments->isNull()) arguments = nullptr;
  // Both fields are checked even though one is used: a string in "arguments" rejects the call
  // although "parameters" holds a good object.
  if ((parameters && !parameters->isObject()) || (arguments && !arguments->isObject()))
    return std::nullopt;
  const JSONValue* chosen = parameters ? parameters : arguments;
  // With neither field present the call is still made, with an empty argument object.
  JSONObject args = chosen ? chosen->asObject() : JSONObject();
  return ToolCall(ToolCall::Function(name->asString(), std::move(args)), std::move(id));
}

const PythonicToolCallParser& fallback() {
  static const PythonicToolCallParser parser(std::nullopt, std::nullopt);
  return parser;
}

}  // namespace

std::optional<ToolCall> Llama3ToolCallParser::parse(
    const std::string& content, const std::optional<ToolSpecList>& tools) const {
  std::string_view text = prepared(content);
  if (auto v = readJSONContainer(text))
    if (auto call = llamaFunction(*v)) return call;
  std::vector<ToolCall> calls = fallback().parseMultiple(text, tools);
  if (calls.empty()) return std::nullopt;
  return std::move(calls.front());
}

std::vector<ToolCall> Llama3ToolCallParser::parseEOS(
    const std::string& buffer, const std::optional<ToolSpecList>& tools) const {
  std::string_view text = prepared(buffer);
  if (auto v = readJSONContainer(text)) {
    if (v->isArray()) {
      std::vector<ToolCall> calls;
      bool all = true;
      for (const auto& element : v->asArray()) {
        auto call = llamaFunction(element);
        if (!call) {
          // One element that is not a call drops the whole array, including calls already read,
          // and the text goes to the fallback.
          all = false;
          break;
        }
        calls.push_back(std::move(*call));
      }
      // An empty array also ends here, giving no calls without trying the fallback.
      if (all) return calls;
    } else if (auto call = llamaFunction(*v)) {
      return {std::move(*call)};
    }
  }
  return fallback().parseMultiple(text, tools);
}

}  // namespace corlith

/*
 * Reads a framed invoke element with its parameter elements and builds a call whose arguments fit
 * the declared schema. parse is strict: the frame, the element and its parameters must follow one
 * another with nothing but white space between, and one failure gives up the whole call instead of
 * returning a partial one. It looks the tool up before the body, because the schema decides how
 * the parameter texts are typed and which are refused. parseEOS cuts complete frames out of a
 * longer buffer and runs parse on each.
 */
#include "runtime/tools/parsers/tamrel_tool_call_parser.h"

#include <set>

#include "platform/unicode/unicode.h"
#include "runtime/tools/parsers/tool_parser_utilities.h"
#include "runtime/tools/tool_argument_normalization.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

namespace {

// The opening prefixes leave out the ">" because attributes may follow; findTagPrefix checks what
// comes after them.
constexpr std::string_view kInvokePrefix = "<tamrel:invoke";
constexpr std::string_view kTamrelInvokeClose = "</tamrel:invoke>";
constexpr std::string_view kParameterPrefix = "<tamrel:parameter";
constexpr std::string_view kTamrelParameterClose = "</tamrel:parameter>";

struct FunctionSchema {
  JSONObject parameters;  // name -> schema object
  std::set<std::string> required;
  bool refusesExtra = false;
};

// None means the tool is not declared or no tools were given. A declared tool without a parameters
// object yields the empty schema, which requires nothing and refuses nothing.
std::optional<FunctionSchema> functionSchema(const std::string& name,
                                             const std::optional<ToolSpecList>& tools) {
  if (!tools) return std::nullopt;
  for (const auto& node : *tools) {
    const JSONValue* f = node.find("function");
    const JSONObject& function = f && f->isObject() ? f->asObject() : node;
    const JSONValue* n = function.find("name");
    if (!n || !n->isString() || *n != JSONValue(name)) continue;
    FunctionSchema schema;
    const JSONValue* parameters = function.find("parameters");
    if (!parameters || !parameters->isObject()) return schema;
    if (const JSONValue* props = parameters->find("properties"); props && props->isObject())
      for (const auto& [key, value] : props->asObject())
        if (value.isObject()) schema.parameters.set(key, value);
    if (const JSONValue* req = parameters->find("required"); req && req->isArray()) {
      // One entry that is not a string voids the whole required list.
      bool allStrings = true;
      for (const auto& r : req->asArray()) allStrings = allStrings && r.isString();
      if (allStrings)
        for (const auto& r : req->asArray()) schema.required.insert(r.asString());
    }
    // Just a literal false refuses undeclared parameters; a schema object here, or no entry, lets
    // them in.
    const JSONValue* extra = parameters->find("additionalProperties");
    schema.refusesExtra = extra && extra->isBool() && !extra->asBool();
    return schema;
  }
  return std::nullopt;
}

// The prefix counts only when followed by white space, ">" or the end of the text.
size_t findTagPrefix(std::string_view text, std::string_view prefix, size_t from) {
  while (true) {
    size_t at = text.find(prefix, from);
    if (at == std::string_view::npos) return at;
    size_t after = at + prefix.size();
    if (after == text.size() || text[after] == '>' || tooltext::whitespaceLengthAt(text, after))
      return at;
    // Resumes one byte on: "<tamrel:parameters>" holds the parameter prefix but goes on with "s",
    // so the search continues after it.
    from = at + 1;
  }
}

bool followsWhitespace(std::string_view text, size_t at) {
  if (at == 0) return true;
  // The code point that ends right before `at`.
  size_t start = unicode::codePointStart(text, at - 1);
  return tooltext::whitespaceLengthAt(text, start) == at - start;
}

std::optional<std::string> quotedAttribute(std::string_view attribute, std::string_view tag) {
  std::string needle = std::string(attribute) + "=";
  size_t from = 0;
  while (true) {
    size_t at = tag.find(needle, from);
    if (at == std::string_view::npos) return std::nullopt;
    // Without this test name= would be found inside filename="x".
    if (!followsWhitespace(tag, at)) {
      from = at + 1;
      continue;
    }
    size_t q = at + needle.size();
    if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) return std::nullopt;
    // The closer is the same quote character, so name="it's" gives it's.
    size_t close = tag.find(tag[q], q + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(tag.substr(q + 1, close - q - 1));
  }
}

struct Element {
  std::string_view openingTag, body, before, after;
};

// The first ">" ends the opening tag and the first closer after it ends the body, so neither a
// quoted ">" nor a nested closer is taken as text. What stands on both sides is kept for the
// caller to check.
std::optional<Element> element(std::string_view text, std::string_view prefix,
                               std::string_view close) {
  size_t at = findTagPrefix(text, prefix, 0);
  if (at == std::string_view::npos) return std::nullopt;
  size_t gt = text.find('>', at);
  if (gt == std::string_view::npos) return std::nullopt;
  size_t end = text.find(close, gt + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return Element{text.substr(at, gt + 1 - at), text.substr(gt + 1, end - gt - 1),
                 text.substr(0, at), text.substr(end + close.size())};
}

// The types must already be in lower case. An integer also satisfies "number", but a number does
// not satisfy "integer".
bool matches(const JSONValue& v, const std::set<std::string>& types) {
  auto has = [&](std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (types.count(n)) return true;
    return false;
  };
  switch (v.kind()) {
    case JSONValue::Kind::boolean:
      return has({"boolean", "bool"});
    case JSONValue::Kind::integer:
      return has({"integer", "int", "number"});
    case JSONValue::Kind::number:
      return has({"number", "float"});
    case JSONValue::Kind::string:
      return has({"string", "str", "text"});
    case JSONValue::Kind::array:
      return has({"array"});
    case JSONValue::Kind::object:
      return has({"object"});
    case JSONValue::Kind::null:
      return has({"null"});
  }
  return false;
}

std::optional<JSONValue> parsedValue(std::string_view text, const JSONValue* schema) {
  if (!schema) {
    // With no schema, what readJSONContainer cannot read stays text exactly as written, spaces
    // included.
    if (auto v = readJSONContainer(text)) return asSendable(*v);
    return JSONValue(text);
  }
  std::vector<std::string> extracted = extractTypesFromSchema(schema);
  std::set<std::string> types;
  for (const auto& t : extracted) {
    types.insert(unicode::asciiLowercase(t));
  }
  // Null is set aside so that string with null still counts as text; null alone leaves this set
  // empty and takes the typed path below.
  std::set<std::string> nonNull = types;
  nonNull.erase("null");
  bool stringLike = !nonNull.empty();
  for (const auto& t : nonNull)
    stringLike = stringLike && (t == "string" || t == "str" || t == "text");
  if (stringLike) {
    // "None" becomes null just when the schema allows null; for a plain string it stays the
    // four-letter text.
    if (types.count("null")) {
      std::string low = unicode::asciiLowercase(tooltext::trim(text));
      if (low == "null" || low == "none" || low == "nil") return JSONValue();
    }
    return JSONValue(text);
  }
  // Hands on just the type names, so the schema's other keywords play no part in the conversion.
  JSONArray typeList;
  for (const auto& t : extracted) typeList.push_back(JSONValue(t));
  JSONValue typeSchema(JSONObject{{"type", JSONValue(std::move(typeList))}});
  JSONValue normalized =
      ToolArgumentNormalization::normalize(JSONValue(tooltext::trim(text)), &typeSchema, 0)
          .sendableValue();
  JSONValue value = JSONValue::from(normalized);
  // Conversion may leave a value that still fits no declared type; giving none here makes parse
  // refuse the call.
  if (!matches(value, types)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ToolCall> TAMRELToolCallParser::parse(
    const std::string& content, const std::optional<ToolSpecList>& tools) const {
  // Both tags must hold a value, here and in parseEOS.
  const std::string start = *startTag(), end = *endTag();
  size_t s = content.find(start);
  if (s == std::string::npos) return std::nullopt;
  size_t e = content.find(end, s + start.size());
  if (e == std::string::npos) return std::nullopt;
  std::string_view text = content;
  if (!tooltext::isBlank(text.substr(0, s)) || !tooltext::isBlank(text.substr(e + end.size())))
    return std::nullopt;
  std::string_view inner = text.substr(s + start.size(), e - s - start.size());
  std::optional<Element> invoke = element(inner, kInvokePrefix, kTamrelInvokeClose);
  // Text after the element, a second invoke included, rejects the frame.
  if (!invoke || !tooltext::isBlank(invoke->before) || !tooltext::isBlank(invoke->after))
    return std::nullopt;
  std::optional<std::string> name = quotedAttribute("name", invoke->openingTag);
  if (!name || name->empty()) return std::nullopt;
  std::optional<FunctionSchema> schema = functionSchema(*name, tools);
  if (!schema) return std::nullopt;

  std::string_view body = invoke->body;
  JSONObject arguments;
  size_t pos = 0;
  while (true) {
    size_t p = findTagPrefix(body, kParameterPrefix, pos);
    if (p == std::string_view::npos) {
      if (!tooltext::isBlank(body.substr(pos))) return std::nullopt;
      // Checked once the last parameter has been read, since they may come in any order.
      for (const auto& r : schema->required)
        if (!arguments.contains(r)) return std::nullopt;
      return makeToolCall(*name, arguments);
    }
    if (!tooltext::isBlank(body.substr(pos, p - pos))) return std::nullopt;
    size_t gt = body.find('>', p);
    if (gt == std::string_view::npos) return std::nullopt;
    size_t close = body.find(kTamrelParameterClose, gt + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::optional<std::string> key = quotedAttribute("name", body.substr(p, gt + 1 - p));
    // A repeated key is refused rather than letting one value replace the other.
    if (!key || key->empty() || arguments.contains(*key)) return std::nullopt;
    const JSONValue* parameterSchema = schema->parameters.find(*key);
    if (!parameterSchema && schema->refusesExtra) return std::nullopt;
    std::optional<JSONValue> value =
        parsedValue(body.substr(gt + 1, close - gt - 1), parameterSchema);
    if (!value) return std::nullopt;
    arguments.set(*key, std::move(*value));
    pos = close + kTamrelParameterClose.size();
  }
}

std::vector<ToolCall> TAMRELToolCallParser::parseEOS(
    const std::string& buffer, const std::optional<ToolSpecList>& tools) const {
  const std::string start = *startTag(), end = *endTag();
  std::vector<ToolCall> calls;
  size_t pos = 0;
  while (true) {
    size_t s = buffer.find(start, pos);
    if (s == std::string::npos) break;
    size_t e = buffer.find(end, s + start.size());
    if (e == std::string::npos) break;
    if (auto call = parse(buffer.substr(s, e + end.size() - s), tools))
      calls.push_back(std::move(*call));
    // Moves past the frame even when parse refused it, so one bad block does not hide later ones
    // and the loop advances.
    pos = e + end.size();
  }
  return calls;
}

}  // namespace corlith

/*
 * Reads one XML-like function payload from the start of a text and turns a complete one into a
 * tool call. scan walks the tags and stops at the first point where it can decide between
 * complete, malformed and needMore; parseCanonical accepts a complete result and hands its payload
 * to toolCall, which types the values. Parameter values stay views into the scanned text, so that
 * text must stay alive and unchanged until toolCall has run.
 */
#include "runtime/tools/parsers/qwen_xml_payload_scanner.h"

#include "platform/unicode/unicode.h"
#include "runtime/tools/parsers/tool_parser_utilities.h"
#include "runtime/tools/tool_argument_normalization.h"
#include "runtime/tools/tool_schema_validator.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

namespace {

using Kind = QwenXMLPayloadScanner::ScanResult::Kind;
using ScanResult = QwenXMLPayloadScanner::ScanResult;

ScanResult needMore() { return ScanResult{.kind = Kind::needMore}; }
ScanResult needTagEnd() {
  ScanResult r = needMore();
  r.waitsForTagEnd = true;
  return r;
}
ScanResult malformed(size_t at) { return ScanResult{.kind = Kind::malformed, .consumed = at}; }

constexpr std::string_view kFrameOpen = "<tool_call>";
constexpr std::string_view kFrameClose = "</tool_call>";

enum class Match { full, partial, differs };

// How `text` at `pos` agrees with `literal`: all of it, a prefix cut by the end of the text,
// or a difference.
Match matchAt(std::string_view text, size_t pos, std::string_view literal) {
  // Running out of text counts as a partial match, even with nothing left to compare, so a stream
  // can wait for more. "</fun" against "</function>" agrees for 5 characters and is partial;
  // "</par" differs at its third character.
  for (size_t k = 0; k < literal.size(); ++k) {
    if (pos + k >= text.size()) return Match::partial;
    if (text[pos + k] != literal[k]) return Match::differs;
  }
  return Match::full;
}

bool hasWhitespace(std::string_view s) {
  // Steps by code point, so a white space test does not begin in the middle of a multi-byte
  // character.
  for (size_t i = 0; i < s.size(); i = unicode::nextCodePoint(s, i))
    if (tooltext::whitespaceLengthAt(s, i)) return true;
  return false;
}

}  // namespace

ScanResult QwenXMLPayloadScanner::scan(std::string_view text, bool allowMissingFunctionClose,
                                       bool framed) {
  switch (matchAt(text, 0, functionOpen)) {
    case Match::partial:
      return needMore();
    case Match::differs:
      return malformed(0);
    case Match::full:
      break;
  }
  size_t nameStart = functionOpen.size();
  size_t gt = text.find('>', nameStart);
  if (gt == std::string_view::npos) return needTagEnd();
  std::string_view name = text.substr(nameStart, gt - nameStart);
  if (name.empty() || hasWhitespace(name)) return malformed(gt + 1);
  Payload payload;
  payload.name = std::string(name);
  size_t pos = gt + 1;
  while (true) {
    pos = tooltext::skipWhitespace(text, pos);
    if (pos >= text.size()) {
      // A missing closer is forgiven just here, between elements; text that ends inside a tag or a
      // value still asks for more.
      if (!allowMissingFunctionClose) return needMore();
      payload.end = text.size();
      return ScanResult{.kind = Kind::complete, .payload = std::move(payload)};
    }
    Match close = matchAt(text, pos, functionClose);
    if (close == Match::full) {
      payload.end = pos + functionClose.size();
      return ScanResult{.kind = Kind::complete, .payload = std::move(payload)};
    }
    // A lone "<" could still begin either tag, so a partial closer must wait before the parameter
    // test may call anything malformed.
    if (close == Match::partial) return needMore();
    Match open = matchAt(text, pos, parameterOpen);
    if (open == Match::partial) return needMore();
    if (open == Match::differs) return malformed(pos);
    size_t keyStart = pos + parameterOpen.size();
    size_t kgt = text.find('>', keyStart);
    if (kgt == std::string_view::npos) return needTagEnd();
    std::string_view key = text.substr(keyStart, kgt - keyStart);
    if (key.empty() || hasWhitespace(key)) return malformed(kgt + 1);
    size_t valueEnd = text.find(parameterClose, kgt + 1);
    if (framed) {
      std::string_view value =
          text.substr(kgt + 1, valueEnd == std::string_view::npos ? std::string_view::npos
                                                                  : valueEnd - kgt - 1);
      // A function's closer inside a value is the value's text unless the frame goes on past
      // it: then the value was never closed.
      size_t fc = value.find(functionClose);
      if (fc != std::string_view::npos) {
        size_t after = fc + functionClose.size();
        if (value.find(kFrameClose, after) != std::string_view::npos ||
            value.find(kFrameOpen, after) != std::string_view::npos)
          return malformed(kgt + 1 + after);
      }
      size_t frameClose = value.find(kFrameClose);
      // A frame closer alone is not enough, because it may be the value's own text; a new frame
      // opening after it settles the matter.
      if (frameClose != std::string_view::npos &&
          value.find(kFrameOpen, frameClose + kFrameClose.size()) != std::string_view::npos)
        return malformed(kgt + 1 + frameClose);
    }
    if (valueEnd == std::string_view::npos) {
      ScanResult open = needTagEnd();
      open.openValue = kgt + 1;
      return open;
    }
    payload.parameters.emplace_back(std::string(key), text.substr(kgt + 1, valueEnd - kgt - 1));
    pos = valueEnd + parameterClose.size();
  }
}

std::optional<std::string_view> QwenXMLPayloadScanner::framedPayload(
    std::string_view text, const std::optional<std::string>& startTag,
    const std::optional<std::string>& endTag) {
  text = tooltext::trim(text);
  if (startTag && tooltext::startsWith(text, *startTag))
    text = tooltext::trim(text.substr(startTag->size()));
  if (endTag) {
    if (tooltext::endsWith(text, *endTag))
      return tooltext::trim(text.substr(0, text.size() - endTag->size()));
    // Reached when the end tag is not last: if it stands earlier, text follows the frame and
    // nothing is taken. With no end tag at all the text is taken as it is.
    if (tooltext::contains(text, *endTag)) return std::nullopt;
  }
  return text;
}

std::optional<ToolCall> QwenXMLPayloadScanner::parseCanonical(
    std::string_view text, const std::optional<ToolSpecList>& tools,
    bool allowMissingFunctionClose) {
  ScanResult result = scan(text, allowMissingFunctionClose);
  if (result.kind != Kind::complete) return std::nullopt;
  if (!tooltext::isBlank(text.substr(result.payload.end))) return std::nullopt;
  return result.payload.toolCall(tools);
}

ToolCall QwenXMLPayloadScanner::Payload::toolCall(const std::optional<ToolSpecList>& tools) const {
  const JSONValue* properties = nullptr;
  // Declared out here because properties points into it and is used in the loop below.
  std::optional<JSONValue> schema;
  if (tools) {
    schema = ToolSchemaValidator::rawParametersSchema(name, *tools);
    if (schema && schema->isObject()) {
      properties = schema->find("properties");
      if (properties && !properties->isObject()) properties = nullptr;
    }
  }
  JSONObject arguments;
  for (const auto& [key, raw] : parameters) {
    std::string_view text = raw;
    // One line break is dropped at each side and the rest is kept: "\n  x\n\n" becomes "  x\n".
    if (tooltext::startsWith(text, "\n")) text.remove_prefix(1);
    if (tooltext::endsWith(text, "\n")) text.remove_suffix(1);
    JSONValue value{text};
    // A key the schema does not describe is normalized with a null property; without usable
    // properties the text stays a string.
    if (properties) {
      const JSONValue* property = properties->find(key);
      if (property && !property->isObject()) property = nullptr;
      value = ToolArgumentNormalization::normalize(value, property, 0).sendableValue();
    }
    arguments.set(key, std::move(value));
  }
  return makeToolCall(name, arguments);
}

}  // namespace corlith
